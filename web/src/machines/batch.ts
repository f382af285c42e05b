// The batch pipeline: several pasted machines through host key, probe and finalize, each stage behind its own
// counting gate, one row's failure never touching another.
import type { HostKeyScan, Host, HostMetadata, ManualProbeResponse, FoundSshKey, ImportHostInput, SshHost, SshHostInput } from '../api/types';
import { ApiError, errorText } from '../api/errors';
import { Gate, LIMITS } from './concurrency';
import { identityFields, resolveIdentityPath } from './identity';
import type { ParsedSshEntry } from './sshCommand';
import { aliasBase, existingHost, keyNameFor, reserveAlias, statedPort, targetError } from './target';

export type AddHostStage = 'hostkey' | 'probe' | 'finalize';
export type HostRowStatus =
  | { kind: 'queued' } | { kind: 'scanning' } | { kind: 'confirming'; scan: HostKeyScan } | { kind: 'probing' }
  | { kind: 'adding' } | { kind: 'ready'; host: Host } | { kind: 'exists'; alias?: string }
  | { kind: 'partial'; host: Host; message: string } | { kind: 'failed'; stage: AddHostStage; message: string };

export interface HostRow {
  id: string;
  raw: string;
  hostname: string;
  user: string;
  port: number;
  proxyJump?: string;
  alias?: string;
  status: HostRowStatus;
  keySettled: boolean;
}

export interface AddHostsApi {
  manualHostKey(input: { hostname: string; port: number }): Promise<HostKeyScan>;
  manualTrustHostKey(input: { hostname: string; port: number; keyLine: string }): Promise<unknown>;
  manualKeygen(alias: string): Promise<{ identityFileName: string; publicKey: string }>;
  sshPublicKey(name: string): Promise<{ publicKey: string }>;
  searchSshKeys(): Promise<{ keys: FoundSshKey[] }>;
  manualProbe(input: { hostname: string; port: number; user: string; proxyJump?: string; identityFileName?: string; identityFilePath?: string }): Promise<ManualProbeResponse>;
  addSshHost(input: SshHostInput): Promise<SshHost>;
  importHost(input: ImportHostInput, metadata: HostMetadata): Promise<Host>;
  bootstrapRunner(alias: string, hostId: string): Promise<unknown>;
}

export interface GrantInput { destination: string; port: number; identity?: string; publicKey: string }

export interface AddHostsOptions {
  entries: readonly ParsedSshEntry[];
  existingHosts: readonly Host[];
  api: AddHostsApi;
  scansLocally: boolean;
  grantRemoteAccess?: (input: GrantInput) => Promise<unknown>;
  preinstallAgents?: (alias: string) => Promise<unknown> | void;
  onRow: (row: HostRow) => void;
  delay?: (ms: number) => Promise<void>;
  track?: (event: string, props: Record<string, string>) => void;
}

export interface AddHostsRun {
  rows: HostRow[];
  confirmFingerprints(trusted: boolean): void;
  confirmRow(id: string, trusted: boolean): void;
  retry(id: string): void;
  abort(): void;
  done: Promise<HostRow[]>;
}

type ProbeOk = Extract<ManualProbeResponse, { ok: true }>;


class Stop extends Error {
  constructor(readonly stage: AddHostStage, message: string) { super(message); }
}

export function probeMetadata(probe: ProbeOk): HostMetadata {
  const metadata: HostMetadata = {
    os: probe.remote.os, architecture: probe.remote.architecture, homeDirectory: probe.remote.homeDirectory,
  };
  if (probe.toolchain) {
    metadata.toolchain = probe.toolchain;
    const ready = probe.toolchain.tools.find((t) => t.readiness === 'ready');
    if (ready) metadata.defaultTool = ready.id;
  }
  return metadata;
}

export function startAddHosts(options: AddHostsOptions): AddHostsRun {
  const { api } = options;
  const delay = options.delay ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const track = options.track ?? (() => {});
  const gates = { hostkey: new Gate(LIMITS.hostKeyScans), probe: new Gate(LIMITS.probes), finalize: new Gate(LIMITS.finalizations) };
  const preinstalls = new Gate(LIMITS.preinstalls);
  const taken = new Set(options.existingHosts.map((h) => h.alias));
  let aborted = false;
  let keySearch: Promise<FoundSshKey[]> | undefined;
  const parked = new Map<string, (trusted: boolean) => void>();
  const skipped = new Set<string>();
  const probes = new Map<string, ProbeOk>();
  const identities = new Map<string, string>();
  const running = new Set<Promise<void>>();
  let started = false;

  const rows: HostRow[] = options.entries.map(({ parsed, raw }) => {
    const stated = statedPort(raw);
    const port = parsed.port ?? (stated !== undefined && /^\d+$/.test(stated) ? Number(stated) : 22);
    const hostname = parsed.hostname ?? '';
    const user = parsed.user ?? '';
    const id = `${user}@${hostname}:${port}${parsed.proxyJump ? ` -J ${parsed.proxyJump}` : ''}`;
    const row: HostRow = { id, raw, hostname, user, port, proxyJump: parsed.proxyJump, status: { kind: 'queued' }, keySettled: false };
    const invalid = targetError({ hostname, user, port }, raw);
    const existing = invalid ? undefined : existingHost({ hostname, user, port }, options.existingHosts);
    if (invalid) Object.assign(row, { status: { kind: 'failed', stage: 'hostkey', message: invalid }, keySettled: true });
    else if (existing) Object.assign(row, { status: { kind: 'exists', alias: existing.alias }, keySettled: true });
    return row;
  });
  const byId = new Map(rows.map((r) => [r.id, r]));
  const entryOf = new Map(rows.map((r, i) => [r.id, options.entries[i]]));

  const update = (row: HostRow, patch: Partial<HostRow>) => {
    Object.assign(row, patch);
    if (started) options.onRow({ ...row });
  };
  const checkAbort = () => { if (aborted) throw new Stop('hostkey', 'Cancelled.'); };

  async function hostKeyStage(row: HostRow): Promise<void> {
    const scan = await gates.hostkey.run(async () => {
      if (aborted) throw new Stop('hostkey', 'Cancelled.');
      update(row, { status: { kind: 'scanning' } });
      try {
        return await api.manualHostKey({ hostname: row.hostname, port: row.port });
      } catch (e) {
        throw new Stop('hostkey', errorText(e));
      }
    });
    if (skipped.has(row.id)) throw new Stop('hostkey', 'Skipped.');
    if (scan.state === 'known') { update(row, { keySettled: true }); return; }
    const trusted = await new Promise<boolean>((resolve) => {
      parked.set(row.id, resolve);
      update(row, { status: { kind: 'confirming', scan }, keySettled: true });
    });
    parked.delete(row.id);
    if (!trusted) throw new Stop('hostkey', aborted ? 'Cancelled.' : 'Host key not trusted.');
    update(row, { status: { kind: 'scanning' } });
    try {
      await api.manualTrustHostKey({ hostname: row.hostname, port: row.port, keyLine: scan.keyLine });
    } catch (e) {
      throw new Stop('hostkey', errorText(e));
    }
  }

  async function pastedIdentity(row: HostRow): Promise<string | undefined> {
    const parsed = entryOf.get(row.id)?.parsed;
    const pasted = parsed?.identityFilePath ?? parsed?.identityFileName;
    if (!pasted) return undefined;
    if (pasted.startsWith('/')) return pasted;
    keySearch ??= api.searchSshKeys().then((r) => r.keys, () => []);
    return resolveIdentityPath(pasted, await keySearch) ?? parsed?.identityFileName;
  }

  async function probeOnce(row: HostRow, identity: string | undefined): Promise<ManualProbeResponse> {
    return api.manualProbe({ hostname: row.hostname, port: row.port, user: row.user, proxyJump: row.proxyJump, ...identityFields(identity) });
  }

  async function probeStage(row: HostRow): Promise<void> {
    update(row, { status: { kind: 'queued' } });
    await gates.probe.run(async () => {
      checkAbort();
      update(row, { status: { kind: 'probing' } });
      let identity = identities.get(row.id) ?? (await pastedIdentity(row));
      if (!identity && options.scansLocally) {
        identity = (await api.manualKeygen(keyNameFor(row.hostname))).identityFileName;
      }
      if (identity) identities.set(row.id, identity);
      let result = await probeOnce(row, identity);
      if (!result.ok && result.error.category === 'authentication_failed' && options.scansLocally && !aborted && options.grantRemoteAccess) {
        try {
          if (!identity) {
            identity = (await api.manualKeygen(keyNameFor(row.hostname))).identityFileName;
            identities.set(row.id, identity);
          }
          const { publicKey } = await api.sshPublicKey(identity);
          await options.grantRemoteAccess({ destination: `${row.user}@${row.hostname}`, port: row.port, publicKey });
          result = await probeOnce(row, identity);
          if (!result.ok) {
            await delay(LIMITS.reprobePauseMs);
            result = await probeOnce(row, identity);
          }
        } catch {
          // the grant did not succeed; the probe's own failure is what the row shows
        }
      }
      if (!result.ok) {
        const guidance = result.error.category !== 'authentication_failed' && result.error.guidance ? ` — ${result.error.guidance}` : '';
        throw new Stop('probe', result.error.message + guidance);
      }
      probes.set(row.id, result);
    });
  }

  async function finalizeStage(row: HostRow): Promise<void> {
    const probe = probes.get(row.id);
    if (!probe) throw new Stop('probe', 'The machine was never reached.');
    update(row, { status: { kind: 'queued' } });
    const host = await gates.finalize.run(async () => {
      if (aborted) throw new Stop('finalize', 'Cancelled.');
      const base = aliasBase(probe.remote.hostname, row.hostname);
      let alias = row.alias ?? reserveAlias(base, taken);
      update(row, { alias, status: { kind: 'adding' } });
      const identity = identityFields(identities.get(row.id));
      const add = (name: string) => api.addSshHost({ alias: name, hostname: row.hostname, user: row.user, port: row.port, proxyJump: row.proxyJump, ...identity });
      try {
        try {
          await add(alias);
        } catch (e) {
          if (!(e instanceof ApiError && e.code === 'alias_taken')) throw e;
          alias = reserveAlias(base, taken);
          update(row, { alias });
          await add(alias);
        }
        const added = await api.importHost({ alias, hostname: row.hostname, user: row.user, port: row.port, proxyJump: row.proxyJump }, probeMetadata(probe));
        track('host_added', { source: 'paste' });
        return added;
      } catch (e) {
        if (e instanceof ApiError && e.code === 'host_exists') return undefined;
        throw new Stop('finalize', errorText(e));
      }
    });
    if (!host) { update(row, { status: { kind: 'exists', alias: row.alias } }); return; }
    if (options.preinstallAgents) {
      const pre = options.preinstallAgents;
      void preinstalls.run(async () => { await pre(host.alias); }).catch((e: unknown) => {
        console.warn(`Agent pre-install on ${host.alias} did not finish`, e);
      });
    }
    try {
      await api.bootstrapRunner(host.alias, host.id);
      track('persistent_sessions_enabled', {});
      update(row, { status: { kind: 'ready', host } });
    } catch (e) {
      track('persistent_sessions_failed', {});
      update(row, { status: { kind: 'partial', host, message: errorText(e) } });
    }
  }

  async function runRow(row: HostRow, from: AddHostStage): Promise<void> {
    let stage: AddHostStage = from;
    try {
      if (stage === 'hostkey') { await hostKeyStage(row); stage = 'probe'; }
      if (stage === 'probe') { await probeStage(row); stage = 'finalize'; }
      await finalizeStage(row);
    } catch (e) {
      const failedAt = e instanceof Stop ? (e.stage === 'hostkey' ? stage : e.stage) : stage;
      update(row, { status: { kind: 'failed', stage: failedAt, message: e instanceof Error ? e.message : errorText(e) }, keySettled: true });
    }
  }

  const launch = (row: HostRow, from: AddHostStage) => {
    const p = runRow(row, from).finally(() => running.delete(p));
    running.add(p);
  };

  const done = (async () => {
    await Promise.resolve();
    started = true;
    for (const row of rows) if (row.status.kind === 'queued') launch(row, 'hostkey');
    while (running.size > 0) await Promise.all([...running]);
    return rows.map((r) => ({ ...r }));
  })();

  return {
    rows: rows.map((r) => ({ ...r })),
    confirmFingerprints(trusted) {
      for (const row of rows)
        if (row.status.kind === 'confirming' && row.status.scan.state === 'unknown') parked.get(row.id)?.(trusted);
    },
    confirmRow(id, trusted) {
      const answer = parked.get(id);
      if (answer) answer(trusted);
      else if (!trusted) skipped.add(id);
    },
    retry(id) {
      const row = byId.get(id);
      if (!row || row.status.kind !== 'failed' || aborted) return;
      const from = row.status.stage === 'finalize' && !probes.has(id) ? 'probe' : row.status.stage;
      launch(row, from);
    },
    abort() {
      if (aborted) return;
      aborted = true;
      for (const answer of [...parked.values()]) answer(false);
    },
    done,
  };
}
