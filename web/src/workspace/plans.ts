// What launching a tab would do: a launch request, or the sentence that says why it cannot yet.
import type { Host, LaunchInput, Runner, ToolchainScan } from '../api/types';
import { agentLabel, isToolReady, readinessOf } from './agents';

export type Plan = { ok: true; input: LaunchInput } | { ok: false; blocked: string };

function connectedRunner(runner: Runner | undefined): runner is Runner {
  return !!runner && runner.status === 'connected';
}

const stillConnecting = (alias: string) =>
  `The Mavo helper is still connecting on ${alias} — it is installed automatically. Try again in a few seconds.`;
const stillDetecting = (alias: string) =>
  `Mavo is still detecting the working directory on ${alias} — try again in a moment.`;

export function workingDirectory(host: Host): string | undefined {
  const first = host.metadata.repositories?.find((r) => typeof r === 'string' && r !== '');
  return first ?? (host.metadata.homeDirectory || undefined);
}

export function agentPlan(opts: {
  host: Host;
  runner: Runner | undefined;
  scan: ToolchainScan | null;
  adapter: string;
  title: string;
  tmux: boolean;
}): Plan {
  const { host, runner, scan, adapter } = opts;
  if (!connectedRunner(runner)) return { ok: false, blocked: stillConnecting(host.alias) };
  if (!isToolReady(readinessOf(scan, adapter))) {
    const remediation = scan?.tools.find((t) => t.id === adapter)?.remediation;
    return { ok: false, blocked: remediation || `${agentLabel(adapter)} is not ready on ${host.alias}.` };
  }
  const cwd = workingDirectory(host);
  if (!cwd) return { ok: false, blocked: stillDetecting(host.alias) };
  return {
    ok: true,
    input: {
      runnerId: runner.id,
      hostId: host.id,
      adapter,
      cwd,
      name: `${opts.title} on ${host.alias}`,
      prompt: '',
      objective: '',
      permissionPreset: 'development',
      tmux: opts.tmux,
    },
  };
}

// A login shell under the person's own $SHELL; the wrapper is replaced by it, so the prompt is the usual one.
export const SHELL_COMMAND_LINE = 'exec "${SHELL:-/bin/bash}" -il';

export function terminalPlan(opts: { host: Host; runner: Runner | undefined; tmux: boolean }): Plan {
  const { host, runner } = opts;
  if (!connectedRunner(runner)) return { ok: false, blocked: stillConnecting(host.alias) };
  const home = host.metadata.homeDirectory;
  if (!home) return { ok: false, blocked: stillDetecting(host.alias) };
  return {
    ok: true,
    input: {
      runnerId: runner.id,
      hostId: host.id,
      adapter: 'shell',
      command: 'sh',
      args: ['-c', SHELL_COMMAND_LINE],
      cwd: home,
      name: `Terminal on ${host.alias}`,
      env: { TERM: 'xterm-256color' },
      permissionPreset: 'development',
      tmux: opts.tmux,
    },
  };
}
