// The rules of the machines home: what a machine card says, the order of cards, the import tile and the
// notice after installing agents.
import type { BulkInstallResponse, Host, Runner, Session, SshDiagnostic, SshHost, VmInstance } from '../api/types';
import { machineErrorText } from '../api/errors';
import { READINESS } from '../tools/readiness';
import { isToolReady, readinessOf as scanReadiness } from '../workspace/agents';
import { hostHasConnectedRunner, isSessionLive } from '../shell/fleet';
import { toolDisplayName } from '../shell/tools';
import { ageLabel, type ReachabilityRecord, type ReachabilityMap } from '../state/reachability';

export type CardTone = 'good' | 'off' | 'warn' | 'plain';
export interface CardLine {
  text: string;
  tone: CardTone;
}

export function hostToolName(host: Host): string {
  const tool = host.metadata?.defaultTool;
  return typeof tool === 'string' && tool !== '' ? toolDisplayName(tool) : 'Claude Code';
}

// A connected runner says the machine answers, not that its agent can start: that is the stored scan's to say.
export function scanLine(host: Host): CardLine {
  const tool = typeof host.metadata?.defaultTool === 'string' && host.metadata.defaultTool !== '' ? host.metadata.defaultTool : 'claude';
  const name = hostToolName(host);
  const scan = host.metadata?.toolchain;
  if (!scan || !Array.isArray(scan.tools)) return { text: 'Connected · tools not checked yet', tone: 'plain' };
  const readiness = scanReadiness(scan, tool) ?? 'absent';
  if (isToolReady(readiness)) return { text: `${name} ready`, tone: 'good' };
  if (readiness === 'needs_auth') return { text: `${name} needs sign-in`, tone: 'warn' };
  return { text: `${name} ${READINESS[readiness].label.toLowerCase()}`, tone: 'warn' };
}

export function cardStatus(
  host: Host,
  runners: Runner[],
  sessions: Session[],
  record: ReachabilityRecord | undefined,
  now: number,
  busy: boolean,
): CardLine {
  if (busy) return { text: 'Working…', tone: 'plain' };
  const live = sessions.find((s) => s.hostId === host.id && isSessionLive(s, runners));
  if (live) return { text: `${toolDisplayName(live.adapter)} running`, tone: 'good' };
  if (hostHasConnectedRunner(host.id, runners)) return scanLine(host);
  if (record) {
    const age = ageLabel(now - record.checkedAt);
    return record.state === 'online'
      ? { text: `Online · checked ${age}`, tone: 'good' }
      : { text: `Unreachable · checked ${age}`, tone: 'off' };
  }
  return { text: 'Checking…', tone: 'plain' };
}

// Hosts paired with a managed VM appear as VM cards only.
export function plainHosts(hosts: Host[], vms: VmInstance[]): Host[] {
  const paired = new Set(vms.map((v) => v.hostId).filter((id): id is string => !!id));
  return hosts.filter((h) => h.metadata?.managedVm !== true && !paired.has(h.id));
}

export function hostRank(host: Host, runners: Runner[], sessions: Session[], records: ReachabilityMap): number {
  if (hostHasConnectedRunner(host.id, runners)) return 0;
  if (sessions.some((s) => s.hostId === host.id && isSessionLive(s, runners))) return 0;
  const record = records[host.id];
  if (!record) return 1;
  return record.state === 'online' ? 0 : 2;
}

export function orderHosts(hosts: Host[], runners: Runner[], sessions: Session[], records: ReachabilityMap): Host[] {
  return hosts
    .map((host, index) => ({ host, index, rank: hostRank(host, runners, sessions, records) }))
    .sort((a, b) => a.rank - b.rank || a.index - b.index)
    .map((e) => e.host);
}

export function unimportedHosts(configHosts: SshHost[], hosts: Host[]): SshHost[] {
  const known = new Set(hosts.map((h) => h.alias));
  return configHosts.filter((c) => !known.has(c.alias));
}

export function importTileText(count: number): { text: string; action: string } {
  return {
    text: `${count} more host${count === 1 ? '' : 's'} from your config`,
    action: count === 1 ? 'import it' : count === 2 ? 'import both' : 'import all',
  };
}

export function installNotice(alias: string, answer: BulkInstallResponse): { text: string; ok: boolean } {
  const results = Array.isArray(answer?.results) ? answer.results : [];
  let installed = 0;
  let present = 0;
  const failed: string[] = [];
  const reasons: string[] = [];
  for (const r of results) {
    const message = r.error && typeof r.error.message === 'string' ? machineErrorText(r.error.message) : '';
    if (!r.ok && message) reasons.push(message);
    if (!r.ok) failed.push(String(r.tool));
    else if (r.result?.installed === false) present += 1;
    else installed += 1;
  }
  const parts: string[] = [];
  if (installed) parts.push(`${installed} installed`);
  if (present) parts.push(`${present} already present`);
  if (failed.length) parts.push(`${failed.length} failed (${failed.join(', ')})`);
  const why = reasons.length ? ` — ${reasons.join(' ')}` : '';
  return { text: `${alias}: ${parts.length ? parts.join(' · ') : 'nothing to install'}${why}`, ok: failed.length === 0 };
}

export function bootstrapNotice(alias: string, reachability: string): string {
  return reachability === 'tunnel'
    ? `${alias}: persistent sessions enabled over a secure SSH tunnel`
    : `${alias}: persistent sessions enabled over your network`;
}

export function removeConfirmText(alias: string): string {
  return `Remove ${alias} from Mavo? This forgets the machine here — it does not touch the machine or your SSH config.`;
}

export const RECHECK_LIMIT_MS = 15_000;

// What a re-check found, in one line.
export function recheckNotice(alias: string, answer: SshDiagnostic, runnerConnected: boolean): { text: string; ok: boolean } {
  const runner = runnerConnected ? ' · its runner is connected' : '';
  if (answer?.ok && answer.remote?.homeDirectory) {
    return { text: `${alias}: reachable · home ${answer.remote.homeDirectory}${runner}`, ok: true };
  }
  const why = answer?.error?.message ? machineErrorText(answer.error.message) : 'the machine did not answer the check';
  return { text: `${alias}: not reachable · ${why}${runner}`, ok: false };
}
