// Rules of the fleet as the shell shows it: live events, runner lookup, rail groups and subtitles.
import { isAgentStatus, type AgentEvent, type AgentStatus, type Host, type Runner, type Session, type VmInstance } from '../api/types';
import { storedTabCount } from '../state/storage';
import { toolDisplayName } from './tools';

export const SESSION_REFETCH_DELAY_MS = 400;

// Mirrors the control plane's own mapping so a change shows the moment its event arrives.
export function eventStatus(event: AgentEvent): AgentStatus | undefined {
  switch (event.type) {
    case 'agent.started':
      return 'running';
    case 'agent.completed':
      return 'completed';
    case 'agent.failed':
      return 'failed';
    case 'agent.status_changed': {
      const status = event.data?.status;
      return isAgentStatus(status) ? status : undefined;
    }
    default:
      return undefined;
  }
}

export function applyStatus(sessions: Session[], event: AgentEvent, status: AgentStatus): Session[] {
  let changed = false;
  const next = sessions.map((s) => {
    if (s.id !== event.sessionId || s.status === status) return s;
    changed = true;
    return { ...s, status, lastActivityAt: event.timestamp ?? s.lastActivityAt };
  });
  return changed ? next : sessions;
}

export function patchVm(vms: VmInstance[], vm: VmInstance): VmInstance[] {
  const index = vms.findIndex((v) => v.id === vm.id);
  const next = index >= 0 ? vms.map((v, i) => (i === index ? vm : v)) : [...vms, vm];
  return next.filter((v) => v.state !== 'terminated');
}

// A burst of live events costs one session refetch, 400 ms after its first event.
export function createCoalescer(run: () => void, delayMs = SESSION_REFETCH_DELAY_MS) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    request(): void {
      if (timer !== undefined) return;
      timer = setTimeout(() => {
        timer = undefined;
        run();
      }, delayMs);
    },
    cancel(): void {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
    },
  };
}

// A re-bootstrapped machine keeps dead runner rows, so the connected row wins.
export function runnerForHost(runners: Runner[], hostId: string): Runner | undefined {
  return runners.find((r) => r.hostId === hostId && r.status === 'connected') ?? runners.find((r) => r.hostId === hostId);
}

const LIVE_STATUSES: AgentStatus[] = ['running', 'waiting_input', 'waiting_approval'];

export function isSessionLive(session: Session, runners: Runner[]): boolean {
  if (!LIVE_STATUSES.includes(session.status)) return false;
  return runners.some((r) => r.id === session.runnerId && r.status === 'connected');
}

export function hostHasConnectedRunner(hostId: string, runners: Runner[]): boolean {
  return runners.some((r) => r.hostId === hostId && r.status === 'connected');
}

export function isMachineRunning(host: Host, runners: Runner[], sessions: Session[]): boolean {
  if (hostHasConnectedRunner(host.id, runners)) return true;
  return sessions.some((s) => s.hostId === host.id && isSessionLive(s, runners));
}

export function matchesSearch(host: Host, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  return [host.alias, host.hostname, host.user ?? ''].join(' ').toLowerCase().includes(q);
}

export function railGroups(hosts: Host[], runners: Runner[], sessions: Session[], query: string) {
  const visible = hosts.filter((h) => matchesSearch(h, query));
  return {
    running: visible.filter((h) => isMachineRunning(h, runners, sessions)),
    notRunning: visible.filter((h) => !isMachineRunning(h, runners, sessions)),
  };
}

const DAY_MS = 24 * 60 * 60 * 1000;

function activityTime(session: Session): number {
  return Date.parse(session.lastActivityAt ?? '') || 0;
}

export function railSubtitle(
  host: Host,
  selected: boolean,
  runners: Runner[],
  sessions: Session[],
  now: number,
  tabCount: (hostId: string) => number = storedTabCount,
): string {
  if (selected) {
    // An open workspace always has a tab, saved or not yet: the line never falls back to the session's name.
    const tabs = Math.max(1, tabCount(host.id));
    return `${tabs} ${tabs === 1 ? 'tab' : 'tabs'} open`;
  }
  const live = sessions
    .filter((s) => s.hostId === host.id && isSessionLive(s, runners))
    .sort((a, b) => activityTime(b) - activityTime(a));
  const latest = live[0];
  if (latest) {
    const name = toolDisplayName(latest.adapter);
    const started = Date.parse(latest.startedAt ?? '');
    const days = Number.isFinite(started) ? Math.floor((now - started) / DAY_MS) : 0;
    return days >= 1 ? `${name} · ${days}d` : name;
  }
  if (hostHasConnectedRunner(host.id, runners)) return 'Idle';
  return '';
}

export function monogram(displayName: string): string {
  return displayName
    .trim()
    .split(/\s+/)
    .slice(0, 2)
    .map((word) => word.charAt(0))
    .join('')
    .toUpperCase();
}

export function displayNameFor(profileName: string, email: string | null): string {
  return profileName.trim() || email || 'You';
}
