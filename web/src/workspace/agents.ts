// The coding agents a workspace offers and how their readiness reads. Names, labels and order come from the
// shared tool catalogue; the readiness words are the tool setup vocabulary, so no second list lives here.
import { toolDefinitions } from '@mavo/toolchain-detect';
import type { ToolReadiness, ToolchainScan } from '../api/types';
import { KEYS, readKey } from '../state/storage';
import { READINESS, readinessOf as reportReadiness, toolReportMap, type Tone } from '../tools/readiness';

export type { Tone };

export interface AgentInfo {
  id: string;
  label: string;
}

export const OFFERED_AGENTS: readonly AgentInfo[] = toolDefinitions.map((t) => ({ id: t.id, label: t.displayName }));

export function isOffered(id: string | undefined): boolean {
  return OFFERED_AGENTS.some((a) => a.id === id);
}

export function agentLabel(id: string): string {
  return OFFERED_AGENTS.find((a) => a.id === id)?.label ?? id;
}

// Stored order of preference; anything unusable means every offered agent in catalogue order.
export function loadEnabledAgents(raw: string | null = readKey(KEYS.enabledAgents)): string[] {
  const all = OFFERED_AGENTS.map((a) => a.id);
  if (!raw) return all;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return all;
  }
  if (!Array.isArray(parsed)) return all;
  const kept: string[] = [];
  for (const id of parsed) if (typeof id === 'string' && isOffered(id) && !kept.includes(id)) kept.push(id);
  return kept.length > 0 ? kept : all;
}

export function defaultAgent(enabled: string[], machineDefault: string | undefined): string {
  if (machineDefault && enabled.includes(machineDefault)) return machineDefault;
  return enabled[0] ?? OFFERED_AGENTS[0].id;
}

// Undefined while the scan does not report the tool: the tab waits for a scan that does rather than installing.
export function readinessOf(scan: ToolchainScan | null, tool: string): ToolReadiness | undefined {
  const report = toolReportMap(scan).get(tool);
  return report ? reportReadiness(report) : undefined;
}

export function readinessPresentation(readiness: ToolReadiness | undefined): { label: string; tone: Tone } {
  const { label, tone } = READINESS[readiness ?? 'absent'];
  return { label, tone };
}

// An inconclusive sign-in probe launches: a tool that really is signed out shows its own login prompt.
export function isToolReady(readiness: ToolReadiness | undefined): boolean {
  return readiness === 'ready' || readiness === 'auth_unknown';
}
