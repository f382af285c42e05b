// The coding agents a workspace offers and how their readiness reads. The one place that names tools, so
// wiring it to the shared tool catalogue later changes only this file.
import type { ToolReadiness, ToolchainScan } from '../api/types';
import { KEYS, readKey } from '../state/storage';

export interface AgentInfo {
  id: string;
  label: string;
}

export const OFFERED_AGENTS: AgentInfo[] = [
  { id: 'claude', label: 'Claude Code' },
  { id: 'codex', label: 'OpenAI Codex CLI' },
  { id: 'opencode', label: 'OpenCode' },
  { id: 'gemini', label: 'Gemini CLI' },
  { id: 'qwen', label: 'Qwen Code' },
];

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

export type Tone = 'good' | 'warn' | 'bad';

const READINESS: Record<ToolReadiness, { label: string; tone: Tone }> = {
  ready: { label: 'Ready', tone: 'good' },
  needs_auth: { label: 'Not signed in', tone: 'warn' },
  auth_unknown: { label: 'Sign-in unconfirmed', tone: 'warn' },
  not_on_path: { label: 'Not on PATH', tone: 'warn' },
  broken: { label: 'Not working', tone: 'bad' },
  absent: { label: 'Not installed', tone: 'bad' },
};

export function readinessOf(scan: ToolchainScan | null, tool: string): ToolReadiness | undefined {
  const report = scan?.tools.find((t) => t.id === tool);
  if (!report) return undefined;
  return report.readiness in READINESS ? report.readiness : 'absent';
}

export function readinessPresentation(readiness: ToolReadiness | undefined): { label: string; tone: Tone } {
  return READINESS[readiness ?? 'absent'];
}

// An inconclusive sign-in probe launches: a tool that really is signed out shows its own login prompt.
export function isToolReady(readiness: ToolReadiness | undefined): boolean {
  return readiness === 'ready' || readiness === 'auth_unknown';
}
