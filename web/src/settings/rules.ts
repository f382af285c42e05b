// What the settings page decides without drawing: the name's Save, the enabled agents, the agent rows, the
// scan's place and the runner count.
import type { ToolchainScan } from '../api/types';
import { READINESS, readinessOf, signInSummary, toolReportMap, type Lamp } from '../tools/readiness';
import { OFFERED_AGENTS } from '../workspace/agents';

export const NAME_MAX = 80;

export function canSaveName(typed: string, current: string): boolean {
  const trimmed = typed.trim();
  return trimmed !== '' && trimmed !== current;
}

// A change that would leave no agent enabled keeps the previous list.
export function switchAgent(enabled: string[], id: string, on: boolean): string[] {
  const next = on ? (enabled.includes(id) ? enabled : [...enabled, id]) : enabled.filter((a) => a !== id);
  return next.length > 0 ? next : enabled;
}

export function makeDefault(enabled: string[], id: string): string[] {
  if (!enabled.includes(id)) return enabled;
  return [id, ...enabled.filter((a) => a !== id)];
}

export function scanPlace(scan: ToolchainScan | null, desktop: boolean): string {
  if (!scan) return 'Not scanned yet';
  const where = [scan.host.os, scan.host.architecture].join(' · ');
  // Outside the desktop shell the scan ran on the server that serves this page, not on this computer.
  return desktop ? where : `Mavo server · ${where}`;
}

export function runnerCountText(count: number): string {
  return `${count} ${count === 1 ? 'runner' : 'runners'} active`;
}

export interface AgentRow {
  id: string;
  label: string;
  version?: string;
  lamp: Lamp;
  readinessLabel: string;
  ready: boolean;
  // The label's tooltip when ready; the second line when not ready, reported and installed.
  summary: string;
  secondLine: boolean;
  enabled: boolean;
  isDefault: boolean;
  onlyEnabled: boolean;
}

// One row per offered agent in catalogue order; a failed scan reads as every agent not installed.
export function agentRows(scan: ToolchainScan | null, enabled: string[]): AgentRow[] {
  const reports = toolReportMap(scan);
  return OFFERED_AGENTS.map((agent) => {
    const report = reports.get(agent.id);
    const readiness = readinessOf(report);
    const look = READINESS[readiness];
    const on = enabled.includes(agent.id);
    return {
      id: agent.id,
      label: agent.label,
      version: report?.version,
      lamp: look.lamp,
      readinessLabel: look.label,
      ready: readiness === 'ready',
      summary: signInSummary(report),
      secondLine: readiness !== 'ready' && report !== undefined && readiness !== 'absent',
      enabled: on,
      isDefault: on && enabled[0] === agent.id,
      onlyEnabled: on && enabled.length === 1,
    };
  });
}

export const UNINSTALL_QUESTION =
  'Uninstall Mavo from this computer? This deletes the machines you added, the accounts you connected, and your ' +
  'sign-in, then moves the app to the Trash. Your Mavo account and any cloud machines keep running.';
