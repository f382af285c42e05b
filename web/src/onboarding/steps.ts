// The rules of first-run setup: which steps exist, where Back and skip lead, the rail's labels, the agent
// selection and the first-machine step's footer. Pure, so each rule can be checked on its own.
import type { AwsStatus, GithubStatus, SshHost, ToolReport, ToolchainScan } from '../api/types';
import { OFFERED_AGENTS, isOffered } from '../workspace/agents';
import { KEYS, writeKey } from '../state/storage';
import { readinessOf } from '../tools/readiness';

export type Step = 'account' | 'cloud' | 'github' | 'name' | 'agents' | 'ssh';
export const NUMBERED_STEPS: Step[] = ['cloud', 'github', 'name', 'agents', 'ssh'];

export interface Visibility {
  aws: AwsStatus | null;
  githubUnavailable: boolean;
  github: GithubStatus | null;
}

export function cloudApplies(aws: AwsStatus | null): boolean {
  return aws?.manageable === true;
}

export function githubVisible(v: Visibility): boolean {
  if (v.githubUnavailable) return false;
  if (v.github?.connected) return true;
  return v.github?.deviceFlowAvailable !== false;
}

export function visibleSteps(v: Visibility): Step[] {
  return NUMBERED_STEPS.filter((s) => (s === 'cloud' ? cloudApplies(v.aws) : s === 'github' ? githubVisible(v) : true));
}

export function previousStep(current: Step, visible: Step[], requiresSignIn: boolean): Step | null {
  const i = visible.indexOf(current);
  if (i > 0) return visible[i - 1];
  if (i === 0 && requiresSignIn) return 'account';
  return null;
}

// Where the person stands among the visible steps; a hidden current step counts as the next visible one.
export function railPosition(current: Step, visible: Step[]): number {
  if (current === 'account') return -1;
  const order = ['account', ...NUMBERED_STEPS];
  const at = order.indexOf(current);
  const index = visible.findIndex((s) => order.indexOf(s) >= at);
  return index < 0 ? visible.length : index;
}

export interface RailFacts {
  aws: AwsStatus | null;
  cloudDeclined: boolean;
  github: GithubStatus | null;
  githubSkipped: boolean;
  name: string;
  selectedNames: string[];
}

export function railLabel(step: Step, current: Step, f: RailFacts): string {
  switch (step) {
    case 'cloud':
      if (f.aws?.connected) return `AWS · ${f.aws.profile}`;
      return f.cloudDeclined ? 'Not now' : 'Your cloud';
    case 'github':
      if (f.github?.connected) return `GitHub · ${f.github.login}`;
      return f.githubSkipped ? 'GitHub · skipped' : 'GitHub';
    case 'name':
      return current === 'name' ? 'Your name' : f.name.trim() || 'Your name';
    case 'agents':
      return current === 'ssh' ? f.selectedNames.join(', ') || 'Decide later' : 'Coding agents';
    case 'ssh':
      return 'Your first machine';
    default:
      return '';
  }
}

const installed = (t: ToolReport) => readinessOf(t) !== 'absent';

// Every offered agent once, the scan's report beside it; installed tools first, catalogue order otherwise.
export function agentCards(scan: ToolchainScan | null): { id: string; label: string; report?: ToolReport }[] {
  const reports = new Map((scan?.tools ?? []).filter((t) => t && typeof t.id === 'string').map((t) => [t.id, t]));
  const cards = OFFERED_AGENTS.map((a) => ({ id: a.id, label: a.label, report: reports.get(a.id) }));
  return [...cards.filter((c) => c.report && installed(c.report)), ...cards.filter((c) => !c.report || !installed(c.report))];
}

export function installedIds(scan: ToolchainScan | null): string[] {
  return agentCards(scan).filter((c) => c.report && installed(c.report)).map((c) => c.id);
}

// After a rescan: keep the choices in their order, dropping only tools that were installed and are gone, then
// add every tool installed since the previous scan.
export function mergeRescan(selected: string[], previous: ToolchainScan | null, fresh: ToolchainScan): string[] {
  const now = new Set(installedIds(fresh));
  const before = new Set(installedIds(previous));
  const kept = selected.filter((id) => now.has(id) || !before.has(id));
  for (const id of installedIds(fresh)) if (!before.has(id) && !kept.includes(id)) kept.push(id);
  return kept;
}

// Version and default only: the card's readiness line already says whether the tool is installed or signed in.
export function agentStamp(report: ToolReport | undefined, isDefault: boolean): string {
  const parts: string[] = [];
  if (report?.version) parts.push(`v${report.version}`);
  if (isDefault) parts.push('default');
  return parts.join(' · ');
}

export const READINESS_WORDS: Record<string, string> = {
  ready: 'Signed in',
  needs_auth: 'Installed, not signed in',
  auth_unknown: 'Installed',
  not_on_path: 'Installed, not on PATH',
  broken: 'Installed, needs attention',
};
export function readinessWords(report: ToolReport | undefined): string {
  return READINESS_WORDS[readinessOf(report)] ?? 'Not installed';
}

export function toggleAgent(selected: string[], id: string): string[] {
  return selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id];
}

export function makeDefault(selected: string[], id: string): string[] {
  return [id, ...selected.filter((s) => s !== id)];
}

// Duplicates and unknown ids dropped; nothing left means every offered agent.
export function saveEnabledAgents(ids: string[]): string[] {
  const kept: string[] = [];
  for (const id of ids) if (isOffered(id) && !kept.includes(id)) kept.push(id);
  const list = kept.length ? kept : OFFERED_AGENTS.map((a) => a.id);
  writeKey(KEYS.enabledAgents, JSON.stringify(list));
  return list;
}

export type Half = 'auto' | 'vm' | 'own';

export function showsLaunchHalf(half: Half, canLaunch: boolean, aws: AwsStatus | null): boolean {
  if (!canLaunch) return false;
  if (half === 'vm') return true;
  if (half === 'own') return false;
  return cloudApplies(aws) && aws?.connected === true;
}

export function finishBlocked(scansLocally: boolean, discovered: SshHost[] | null, knownMachines: number): boolean {
  return !scansLocally && (discovered?.length ?? 0) === 0 && knownMachines === 0;
}

export function machinesFooter(
  blocked: boolean,
  discovered: SshHost[] | null,
  keys: number,
  scansLocally: boolean,
  knownMachines = 0,
): string {
  if (blocked) return 'Add at least one machine to finish';
  if (discovered === null) return '';
  // Machines already added (this computer, registered when the workspace started) count before the config.
  if (knownMachines > 0 && discovered.length === 0) return `${knownMachines} machine${knownMachines === 1 ? '' : 's'} ready`;
  return scansLocally ? `${discovered.length} hosts found` : `${discovered.length} hosts · ${keys} keys`;
}

export const SHOWN_HOSTS = 6;
export function moreHostsLine(total: number): string | null {
  return total > SHOWN_HOSTS ? `+ ${total - SHOWN_HOSTS} more from your config` : null;
}
