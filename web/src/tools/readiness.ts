// The shared vocabulary of a tool's readiness: labels, tones, lamps, the sign-in summary and the key label.
import { toolDefinition } from '@mavo/toolchain-detect';
import type { ToolReadiness, ToolReport, ToolchainScan } from '../api/types';

export type Tone = 'good' | 'warn' | 'bad';
export type Lamp = 'ok' | 'warn' | 'off';

// There is no red: a tool never installed is an unlit bulb, not a warning.
export const READINESS: Record<ToolReadiness, { label: string; tone: Tone; lamp: Lamp }> = {
  ready: { label: 'Ready', tone: 'good', lamp: 'ok' },
  needs_auth: { label: 'Not signed in', tone: 'warn', lamp: 'warn' },
  auth_unknown: { label: 'Sign-in unconfirmed', tone: 'warn', lamp: 'warn' },
  not_on_path: { label: 'Not on PATH', tone: 'warn', lamp: 'warn' },
  broken: { label: 'Not working', tone: 'bad', lamp: 'warn' },
  absent: { label: 'Not installed', tone: 'bad', lamp: 'off' },
};

// A tool that the scan does not report counts as absent, as does a readiness this interface does not know.
export function readinessOf(report: ToolReport | null | undefined): ToolReadiness {
  const r = report?.readiness;
  return r && r in READINESS ? r : 'absent';
}

export function signInSummary(report: ToolReport | null | undefined): string {
  if (readinessOf(report) === 'absent') return 'Not installed';
  const auth = report?.auth;
  if (!auth) return 'Sign-in could not be confirmed';
  if (!auth.authenticated) return 'No credentials found';
  const parts = [auth.method ? `Signed in with ${auth.method}` : 'Signed in'];
  if (auth.subscription) parts.push(auth.subscription);
  if (auth.account) parts.push(auth.account);
  if (auth.providers && auth.providers.length > 0) parts.push(auth.providers.join(', '));
  if (auth.confidence === 'low') parts.push('inferred');
  return parts.join(' · ');
}

export function toolReportMap(scan: ToolchainScan | null | undefined): Map<string, ToolReport> {
  const map = new Map<string, ToolReport>();
  for (const t of scan?.tools ?? []) if (t && typeof t.id === 'string') map.set(t.id, t);
  return map;
}

const KEY_LABELS: Record<string, string> = {
  ANTHROPIC_API_KEY: 'Anthropic API key',
  OPENAI_API_KEY: 'OpenAI API key',
  GEMINI_API_KEY: 'Gemini API key',
  DASHSCOPE_API_KEY: 'DashScope API key',
};

// The pasted key a tool accepts, or null when its only sign-in is interactive.
export function apiKeyLabel(toolId: string): string | null {
  const def = toolDefinition(toolId);
  if (!def || def.apiKey.strategy === 'unsupported') return null;
  return KEY_LABELS[def.apiKey.envName] ?? def.apiKey.envName;
}

export type SetupAction = 'install' | 'copy' | 'key';

// What the fresh scan says after an action, in words.
export function outcomeText(action: SetupAction, name: string, fresh: ToolReadiness): string {
  if (action === 'install') {
    if (fresh === 'ready') return `${name} is installed and ready`;
    if (fresh === 'needs_auth' || fresh === 'auth_unknown') return `${name} is installed — now sign in`;
    return `Installed, but the machine now reports “${READINESS[fresh].label}”`;
  }
  if (fresh === 'ready') return `${name} is signed in and ready`;
  if (fresh === 'auth_unknown') return 'Credentials were installed, but sign-in could not be confirmed yet';
  return 'Credentials were installed, but the CLI still reports it is not signed in';
}
