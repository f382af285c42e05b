// Last known reachability per machine, so the machines home can answer the moment it opens.
import { KEYS, readKey, writeKey } from './storage';

export type ReachabilityState = 'online' | 'offline';
export interface ReachabilityRecord {
  state: ReachabilityState;
  checkedAt: number;
}
export type ReachabilityMap = Record<string, ReachabilityRecord>;

export const REACHABILITY_MAX_AGE_MS = 7 * 24 * 60 * 60 * 1000;
export const PROBE_FRESH_MS = 45_000;
export const PROBE_INTERVAL_MS = 60_000;
export const PROBE_BUDGET_MS = 2_500;
export const PROBE_RETRY_DELAYS_MS = [1_000, 3_000, 6_000];
export const AGE_REDRAW_MS = 30_000;

export function parseReachability(raw: string | null, now: number): ReachabilityMap {
  if (!raw) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const out: ReachabilityMap = {};
  for (const [hostId, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (!value || typeof value !== 'object') continue;
    const { state, checkedAt } = value as { state?: unknown; checkedAt?: unknown };
    if (state !== 'online' && state !== 'offline') continue;
    if (typeof checkedAt !== 'number' || !Number.isFinite(checkedAt)) continue;
    if (now - checkedAt >= REACHABILITY_MAX_AGE_MS) continue;
    out[hostId] = { state, checkedAt };
  }
  return out;
}

export function loadReachability(now = Date.now()): ReachabilityMap {
  return parseReachability(readKey(KEYS.machineReachability), now);
}

export function saveReachability(map: ReachabilityMap): void {
  writeKey(KEYS.machineReachability, JSON.stringify(map));
}

export function ageLabel(elapsedMs: number): string {
  const seconds = Math.max(0, Math.round(elapsedMs / 1000));
  if (seconds < 10) return 'just now';
  if (seconds < 60) return `${seconds}s ago`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.round(hours / 24)}d ago`;
}

export interface ProbeDeps {
  ping(alias: string): Promise<{ ok: boolean }>;
  sleep(ms: number): Promise<void>;
  now(): number;
}

// One machine's verdict. Only the control plane's own answer is evidence about the machine: when every
// attempt fails the answer is null and the earlier verdict stands.
export async function probeMachine(alias: string, deps: ProbeDeps): Promise<ReachabilityRecord | null> {
  for (let attempt = 0; attempt <= PROBE_RETRY_DELAYS_MS.length; attempt++) {
    if (attempt > 0) await deps.sleep(PROBE_RETRY_DELAYS_MS[attempt - 1]);
    try {
      const answer = await deps.ping(alias);
      return { state: answer.ok ? 'online' : 'offline', checkedAt: deps.now() };
    } catch {
      // try again
    }
  }
  return null;
}

// Which machines a scheduled round probes: those without a connected runner whose record is stale and
// that are not being probed already.
export function machinesToProbe(
  hosts: { id: string }[],
  connectedHostIds: Set<string>,
  records: ReachabilityMap,
  running: Set<string>,
  now: number,
): string[] {
  return hosts
    .filter((h) => !connectedHostIds.has(h.id))
    .filter((h) => !running.has(h.id))
    .filter((h) => {
      const record = records[h.id];
      return !record || now - record.checkedAt >= PROBE_FRESH_MS;
    })
    .map((h) => h.id);
}

export interface MonitorDeps extends ProbeDeps {
  save(map: ReachabilityMap): void;
  onChange(map: ReachabilityMap): void;
}

// Owns the records and the set of running probes for the page's machines home.
export class ReachabilityMonitor {
  records: ReachabilityMap;
  private readonly running = new Set<string>();

  constructor(initial: ReachabilityMap, private readonly deps: MonitorDeps) {
    this.records = initial;
  }

  // force probes every given machine whatever the age of its record (the home's refresh control).
  async round(hosts: { id: string; alias: string }[], connectedHostIds: Set<string>, force = false): Promise<void> {
    const chosen = force
      ? hosts.filter((h) => !this.running.has(h.id)).map((h) => h.id)
      : machinesToProbe(hosts, connectedHostIds, this.records, this.running, this.deps.now());
    await Promise.all(
      chosen.map(async (hostId) => {
        const host = hosts.find((h) => h.id === hostId)!;
        this.running.add(hostId);
        try {
          const verdict = await probeMachine(host.alias, this.deps);
          if (!verdict) return;
          this.records = { ...this.records, [hostId]: verdict };
          this.deps.save(this.records);
          this.deps.onChange(this.records);
        } finally {
          this.running.delete(hostId);
        }
      }),
    );
  }
}
