// Counting gates for the batch pipeline: a freed slot goes straight to the next waiter.

export const LIMITS = {
  hostKeyScans: 4,
  probes: 2,
  finalizations: 2,
  preinstalls: 2,
  // sshd of OpenSSH 9.8 and later refuses an address for a few seconds after a failed login.
  reprobePauseMs: 4000,
} as const;

export class Gate {
  private inFlight = 0;
  private readonly waiters: (() => void)[] = [];
  constructor(private readonly limit: number) {}

  async run<T>(fn: () => Promise<T>): Promise<T> {
    await this.acquire();
    try {
      return await fn();
    } finally {
      this.release();
    }
  }

  private acquire(): Promise<void> {
    if (this.inFlight < this.limit) {
      this.inFlight++;
      return Promise.resolve();
    }
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  private release(): void {
    const next = this.waiters.shift();
    if (next) next(); // the slot passes on without ever being free
    else this.inFlight--;
  }
}

export type Settled<R> = { status: 'fulfilled'; value: R } | { status: 'rejected'; reason: unknown };

export async function mapWithConcurrency<T, R>(
  items: readonly T[],
  limit: number,
  fn: (item: T, index: number) => Promise<R>,
): Promise<Settled<R>[]> {
  const gate = new Gate(Math.max(1, limit));
  return Promise.all(
    items.map((item, index) =>
      gate.run(() => fn(item, index)).then(
        (value): Settled<R> => ({ status: 'fulfilled', value }),
        (reason: unknown): Settled<R> => ({ status: 'rejected', reason }),
      ),
    ),
  );
}
