// ApiError and the functions that turn any failure into the one sentence a person sees.
import { allToolDefinitions } from '@mavo/toolchain-detect';

export class ApiError extends Error {
  readonly code: string;
  readonly status: number;
  readonly guidance?: string;
  // The error's details as the control plane sent them; read field by field, never trusted whole.
  readonly details?: Record<string, unknown>;

  constructor(message: string, code: string, status: number, guidance?: string, details?: Record<string, unknown>) {
    super(message);
    this.name = 'ApiError';
    this.code = code;
    this.status = status;
    this.guidance = guidance;
    this.details = details;
  }
}

// What a failed installer left behind, when the control plane passes it on: its last lines and exit status.
export function installerReport(caught: unknown): { lines: string[]; exitStatus: number | null } | null {
  if (!(caught instanceof ApiError) || !caught.details) return null;
  const raw = caught.details.output ?? caught.details.lastLines;
  const text = Array.isArray(raw) ? raw.filter((l): l is string => typeof l === 'string').join('\n') : typeof raw === 'string' ? raw : '';
  const status = caught.details.exitStatus ?? caught.details.exitCode;
  const exitStatus = typeof status === 'number' && Number.isInteger(status) ? status : null;
  const lines = text.split(/\r?\n/).map((l) => l.trimEnd()).filter((l) => l !== '').slice(-12);
  if (lines.length === 0 && exitStatus === null) return null;
  return { lines, exitStatus };
}

export const UNREACHABLE_TEXT = "Could not reach Mavo's server — check your connection and try again.";
const EMPTY_TEXT = 'The machine reported an error.';
const LIMIT = 300;

const COMMANDS = [
  'ssh', 'scp', 'sftp', 'sh', 'bash', 'zsh', 'npm', 'npx', 'pnpm', 'yarn', 'curl', 'wget', 'chmod', 'chown',
  'systemctl', 'tmux', 'git', 'node', 'deno', 'bun', 'aws', 'gcloud', 'brew', 'apt', 'apt-get', 'yum', 'dnf',
  'ssh-keygen', 'ssh-copy-id', 'docker', 'python', 'python3', 'pip', 'pip3',
  // Every catalogued tool, retired ones included: their command lines still turn up in older machines' errors.
  ...allToolDefinitions.map((t) => t.executable),
];
// Longest names first so "ssh-keygen" is not read as "ssh" followed by "-keygen".
const COMMAND_ALTERNATION = [...COMMANDS]
  .sort((a, b) => b.length - a.length)
  .map((word) => word.replace(/[-.*+?^${}()|[\]\\]/g, '\\$&'))
  .join('|');
const COMMAND_STARTER = new RegExp(`^(?:[$#] *)?(?:sudo |env )?(?:${COMMAND_ALTERNATION})(?:\\s|$)`);
const SCAFFOLDING = /sh -lc|set -eu|2>(?:\d|&\d|\/dev\/null)|&&|\|\||\$\(|\|\s*(?:sh|bash)\b/;
const INVOCATION = /(?:^|\s)--?[A-Za-z]|\s(?:\/|~\/)|[A-Za-z][A-Za-z0-9+.-]*:\/\/|[|&;><$]/;

function startsWithCommand(text: string): boolean {
  return COMMAND_STARTER.test(text.trim());
}

export function looksLikeCommandLine(line: string): boolean {
  if (SCAFFOLDING.test(line)) return true;
  return startsWithCommand(line) && INVOCATION.test(line);
}

function quotesCommand(sentence: string): boolean {
  for (const match of sentence.matchAll(/`([^`]*)`/g)) {
    const span = match[1];
    if (span.includes(' ') && (startsWithCommand(span) || SCAFFOLDING.test(span))) return true;
  }
  return false;
}

// The readable form: the commands Mavo ran are its own business; what the machine said back is what matters.
export function readableForm(message: string): string {
  const seen = new Set<string>();
  const lines: string[] = [];
  for (const raw of message.split(/\r?\n|\r/)) {
    const line = raw.trim();
    if (line === '' || line.startsWith('Command failed:') || looksLikeCommandLine(line)) continue;
    if (seen.has(line)) continue;
    seen.add(line);
    lines.push(line);
  }
  const joined = lines.join(' ');
  const sentences = joined.split(/(?<=[.!?])\s+/).filter((s) => s !== '');
  const kept = sentences.filter((s) => !quotesCommand(s)).map((s) => s.replace(/`/g, ''));
  let result = kept.join(' ');
  if (result === '') return EMPTY_TEXT;
  if (result.length > LIMIT) result = `${result.slice(0, LIMIT - 1).trimEnd()}…`;
  return result;
}

function isTransportFailure(caught: unknown): boolean {
  if (!(caught instanceof TypeError)) return false;
  const message = caught.message.toLowerCase();
  return message.includes('load failed') || message.includes('failed to fetch') || message.includes('networkerror');
}

export function errorText(caught: unknown): string {
  if (isTransportFailure(caught)) return UNREACHABLE_TEXT;
  if (caught instanceof Error) return readableForm(caught.message);
  return readableForm(String(caught));
}

export function errorTextWithGuidance(caught: unknown): string {
  if (caught instanceof ApiError && caught.guidance) return `${readableForm(caught.message)} ${caught.guidance}`;
  return errorText(caught);
}

export function machineErrorText(message: string): string {
  return readableForm(message);
}
