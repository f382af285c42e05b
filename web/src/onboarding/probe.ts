// One quick look at each host the SSH configuration names: reachable only if the answer beats the clock.
import type { Api } from '../api/client';
import type { SshHost } from '../api/types';

export type HostReach = 'checking' | 'reachable' | 'unreachable';
export const HOST_PROBE_MS = 3_000;

export function raceClock<T>(work: Promise<T>, ms: number): Promise<T | 'late'> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve('late'), ms);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      () => {
        clearTimeout(timer);
        resolve('late');
      },
    );
  });
}

// With the scan made on this computer a host-key scan stands in for a login; otherwise the control plane tries.
export async function probeHost(
  host: SshHost,
  api: Pick<Api, 'manualHostKey' | 'sshTest'>,
  locally: boolean,
  ms = HOST_PROBE_MS,
): Promise<HostReach> {
  if (locally) {
    const answer = await raceClock(api.manualHostKey({ hostname: host.hostname, port: host.port || 22 }), ms);
    return answer === 'late' ? 'unreachable' : 'reachable';
  }
  const answer = await raceClock(api.sshTest(host.alias, ms), ms + 500);
  return answer !== 'late' && answer.ok ? 'reachable' : 'unreachable';
}
