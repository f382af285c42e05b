// The single-machine flow's decisions, apart from its screens: what a paste fills in, which identity an attempt
// uses, where a probe's answer leads, and how a named machine is written and given its runner.
import type { Host, ManualProbeResponse, ManualRemoteFacts, ToolchainScan } from '../api/types';
import { ApiError, errorText } from '../api/errors';
import type { AddHostsApi, GrantInput } from './batch';
import { probeMetadata } from './batch';
import { LIMITS } from './concurrency';
import { identityFields } from './identity';
import { parseSshCommands, type ParsedSshEntry } from './sshCommand';
import { aliasBase, aliasError, keyNameFor, reserveAlias, type SshTarget } from './target';

export type ProbeOk = Extract<ManualProbeResponse, { ok: true }>;
export type ProbeFailure = Extract<ManualProbeResponse, { ok: false }>['error'];

export interface FlowDeps {
  api: AddHostsApi;
  scansLocally: boolean;
  grantRemoteAccess?: (input: GrantInput) => Promise<unknown>;
  preinstallAgents?: (alias: string) => void;
  track?: (event: string, props: Record<string, string>) => void;
  delay?: (ms: number) => Promise<void>;
}

export interface FormFields {
  entries: ParsedSshEntry[];
  target: SshTarget | null;
  // The identity the control plane tries (a key name, or a path once resolved).
  identity?: string;
  // With scansLocally: the key file this computer's own ssh uses when granting access.
  localIdentity?: string;
}

// Every edit replaces everything derived from the previous text.
export function deriveForm(text: string, scansLocally: boolean): FormFields {
  const entries = parseSshCommands(text);
  if (entries.length !== 1) return { entries, target: null };
  const p = entries[0].parsed;
  const target: SshTarget = { hostname: p.hostname ?? '', user: p.user ?? '', port: p.port ?? 22, proxyJump: p.proxyJump };
  if (scansLocally) return { entries, target, localIdentity: p.identityFilePath };
  // A key file named by its full path is that file; only a relative one needs the key search.
  if (p.identityFilePath?.startsWith('/')) return { entries, target, identity: p.identityFilePath };
  return { entries, target, identity: p.identityFileName };
}

// The pasted "-i" when it still needs the key search to become a path.
export function identityToResolve(entries: readonly ParsedSshEntry[], scansLocally: boolean): string | undefined {
  if (scansLocally || entries.length !== 1) return undefined;
  const path = entries[0].parsed.identityFilePath;
  return path && !path.startsWith('/') ? path : undefined;
}

export function recognitionNote(fields: FormFields): string | undefined {
  if (fields.entries.length > 1) return `${fields.entries.length} hosts recognized`;
  if (!fields.target?.hostname) return undefined;
  const key = fields.identity ?? fields.localIdentity;
  const name = key ? key.slice(key.lastIndexOf('/') + 1) : '';
  return `Host recognized · ${name ? `key ${name}` : 'key from your ssh agent'}`;
}

export function hardwareLine(facts: ManualRemoteFacts): string {
  const parts: string[] = [facts.prettyName || [facts.os, facts.architecture].filter(Boolean).join(' ')];
  if (facts.cpuCount) parts.push(`${facts.cpuCount} vCPU`);
  if (facts.memoryKb) parts.push(`${Math.round(facts.memoryKb / 1024 / 1024)} GB RAM`);
  const counts = new Map<string, number>();
  for (const gpu of facts.gpus ?? []) counts.set(gpu, (counts.get(gpu) ?? 0) + 1);
  for (const [name, count] of counts) parts.push(`${count}× ${name}`);
  return parts.filter((p) => p !== '').join(' · ');
}

export function toolLines(toolchain: ToolchainScan | null): string[] {
  if (!toolchain) return ["Tool check didn't finish"];
  return toolchain.tools
    .filter((t) => t.readiness !== 'absent')
    .map((t) => {
      const state =
        t.readiness === 'ready' ? 'signed in'
          : t.readiness === 'needs_auth' ? 'installed, not signed in'
            : t.remediation || t.readiness.replace(/_/g, ' ');
      return `${t.displayName}${t.version ? ` ${t.version}` : ''} — ${state}`;
    });
}

export function suggestAlias(facts: ManualRemoteFacts, address: string, hosts: readonly Host[]): string {
  return reserveAlias(aliasBase(facts.hostname, address), new Set(hosts.map((h) => h.alias)));
}

export function failureText(error: ProbeFailure): string {
  return error.guidance ? `${error.message} — ${error.guidance}` : error.message;
}

function probe(deps: FlowDeps, target: SshTarget, identity: string | undefined): Promise<ManualProbeResponse> {
  return deps.api.manualProbe({
    hostname: target.hostname, port: target.port, user: target.user, proxyJump: target.proxyJump, ...identityFields(identity),
  });
}

// Identity for the first attempt: the one in use, else the pasted one, else (hosted shape only) a fresh key.
export async function firstIdentity(deps: FlowDeps, target: SshTarget, inUse: string | undefined): Promise<string | undefined> {
  if (inUse) return inUse;
  if (!deps.scansLocally) return undefined;
  return (await deps.api.manualKeygen(keyNameFor(target.hostname))).identityFileName;
}

export async function grantAndProbe(
  deps: FlowDeps, target: SshTarget, identity: string, localIdentity: string | undefined, attempts: number,
): Promise<ManualProbeResponse> {
  if (!deps.grantRemoteAccess) throw new Error('This computer cannot install the key here.');
  const { publicKey } = await deps.api.sshPublicKey(identity);
  const input: GrantInput = { destination: `${target.user}@${target.hostname}`, port: target.port, publicKey };
  if (localIdentity) input.identity = localIdentity;
  await deps.grantRemoteAccess(input);
  const delay = deps.delay ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  let result = await probe(deps, target, identity);
  for (let i = 1; i < attempts && !result.ok; i++) {
    await delay(LIMITS.reprobePauseMs);
    result = await probe(deps, target, identity);
  }
  return result;
}

export type ProbeOutcome =
  | { kind: 'setup'; probe: ProbeOk; identity?: string }
  | { kind: 'denied'; message: string; identity?: string }
  | { kind: 'form'; error: string; identity?: string };

// One probe and where its answer leads; an authentication refusal makes sure there is a key to install.
export async function probeAndRoute(
  deps: FlowDeps, target: SshTarget, inUse: string | undefined, localIdentity: string | undefined,
): Promise<ProbeOutcome> {
  let identity: string | undefined;
  try {
    identity = await firstIdentity(deps, target, inUse);
  } catch (e) {
    return { kind: 'form', error: errorText(e) };
  }
  let result: ManualProbeResponse;
  try {
    result = await probe(deps, target, identity);
  } catch (e) {
    return { kind: 'form', error: errorText(e), identity };
  }
  if (result.ok) return { kind: 'setup', probe: result, identity };
  if (result.error.category !== 'authentication_failed') return { kind: 'form', error: failureText(result.error), identity };
  const denied = result.error.message;
  if (!identity) {
    try {
      identity = (await deps.api.manualKeygen(keyNameFor(target.hostname))).identityFileName;
    } catch {
      // No key to install; the denied step still offers a retry.
    }
  }
  if (deps.scansLocally && identity && deps.grantRemoteAccess) {
    try {
      const granted = await grantAndProbe(deps, target, identity, localIdentity, 2);
      if (granted.ok) return { kind: 'setup', probe: granted, identity };
    } catch {
      // The grant did not succeed: the person decides on the denied step.
    }
  }
  return { kind: 'denied', message: denied, identity };
}

// A probe from the denied step: moves on when the key has been installed, else names the failure.
export async function retryProbe(deps: FlowDeps, target: SshTarget, identity: string | undefined): Promise<ProbeOk | string> {
  try {
    const result = await probe(deps, target, identity);
    return result.ok ? result : failureText(result.error);
  } catch (e) {
    return errorText(e);
  }
}

export type AddOutcome =
  | { kind: 'invalid'; message: string }
  | { kind: 'failed'; message: string }
  | { kind: 'added'; host: Host }
  | { kind: 'partial'; host: Host; message: string };

export function partialText(alias: string, error: string): string {
  return `${alias} was added, but the session keeper could not be installed yet: ${error}. Retry it from the machine list with “Keep work running”.`;
}

export async function addMachine(
  deps: FlowDeps,
  input: { alias: string; target: SshTarget; identity?: string; probe: ProbeOk; hosts: readonly Host[] },
  onStage?: (stage: 'adding' | 'installing') => void,
): Promise<AddOutcome> {
  const { alias, target } = input;
  const invalid = aliasError(alias, input.hosts);
  if (invalid) return { kind: 'invalid', message: invalid };
  const track = deps.track ?? (() => {});
  let host: Host;
  try {
    onStage?.('adding');
    await deps.api.addSshHost({
      alias, hostname: target.hostname, user: target.user, port: target.port, proxyJump: target.proxyJump,
      ...identityFields(input.identity),
    });
    host = await deps.api.importHost(
      { alias, hostname: target.hostname, user: target.user, port: target.port, proxyJump: target.proxyJump },
      probeMetadata(input.probe),
    );
  } catch (e) {
    if (e instanceof ApiError && e.code === 'alias_taken') return { kind: 'invalid', message: `You already have a machine called ${alias}.` };
    return { kind: 'failed', message: errorText(e) };
  }
  track('host_added', { source: 'single' });
  deps.preinstallAgents?.(host.alias);
  try {
    onStage?.('installing');
    await deps.api.bootstrapRunner(host.alias, host.id);
    track('persistent_sessions_enabled', {});
    return { kind: 'added', host };
  } catch (e) {
    track('persistent_sessions_failed', {});
    return { kind: 'partial', host, message: partialText(host.alias, errorText(e)) };
  }
}
