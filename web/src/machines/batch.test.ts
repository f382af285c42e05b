import { describe, expect, it } from 'vitest';
import type { Host, HostKeyScan, ManualProbeResponse } from '../api/types';
import { ApiError } from '../api/errors';
import { startAddHosts, type AddHostsApi, type HostRow } from './batch';
import { parseSshCommands } from './sshCommand';

const scan = (state: HostKeyScan['state']): HostKeyScan => ({ state, keyLine: 'k', fingerprint: 'SHA256:x', keyType: 'ssh-ed25519' });
const okProbe = (hostname: string): ManualProbeResponse => ({
  ok: true, latencyMs: 5, toolchain: null,
  remote: { hostname, os: 'Linux', architecture: 'x86_64', gpus: [], homeDirectory: '/home/u' },
});

function fakeApi(overrides: Partial<AddHostsApi> = {}) {
  const calls: string[] = [];
  let inFlightProbes = 0;
  let peakProbes = 0;
  const api: AddHostsApi = {
    manualHostKey: async ({ hostname }) => { calls.push(`scan ${hostname}`); return scan('known'); },
    manualTrustHostKey: async ({ hostname }) => { calls.push(`trust ${hostname}`); },
    manualKeygen: async (alias) => ({ identityFileName: alias, publicKey: 'ssh-ed25519 AAAA' }),
    sshPublicKey: async () => ({ publicKey: 'ssh-ed25519 AAAA' }),
    searchSshKeys: async () => ({ keys: [] }),
    manualProbe: async ({ hostname }) => {
      inFlightProbes++;
      peakProbes = Math.max(peakProbes, inFlightProbes);
      await new Promise((r) => setTimeout(r, 5));
      inFlightProbes--;
      if (hostname === 'dead.example') return { ok: false, error: { category: 'timeout', message: 'ssh: connect timed out', guidance: 'Check the address' } };
      return okProbe('web');
    },
    addSshHost: async (input) => { calls.push(`add ${input.alias}`); return { ...input }; },
    importHost: async (input) => ({ id: `id-${input.alias}`, alias: input.alias, hostname: input.hostname, port: input.port, metadata: {} }),
    bootstrapRunner: async (alias) => { calls.push(`bootstrap ${alias}`); },
    ...overrides,
  };
  return { api, calls, peak: () => peakProbes };
}

const summary = (rows: HostRow[]) => rows.map((r) => [r.alias ?? '', r.status.kind, 'message' in r.status ? r.status.message : '']);

describe('startAddHosts', () => {
  it('ends a paste of three with two ready rows named apart and one failed row with its message', async () => {
    const { api, calls } = fakeApi();
    const run = startAddHosts({
      entries: parseSshCommands('ssh a@one.example\nssh b@dead.example\nssh c@two.example'),
      existingHosts: [], api, scansLocally: false, onRow: () => {}, delay: async () => {},
    });
    const rows = await run.done;
    expect(summary(rows)).toEqual([
      ['web', 'ready', ''],
      ['', 'failed', 'ssh: connect timed out — Check the address'],
      ['web-2', 'ready', ''],
    ]);
    expect(calls.filter((c) => c.startsWith('bootstrap'))).toEqual(['bootstrap web', 'bootstrap web-2']);
  });

  it('fails invalid rows and marks known machines before any call, and keeps probes within their limit', async () => {
    const { api, calls, peak } = fakeApi();
    const existing = [{ id: 'h', alias: 'old', hostname: 'OLD.example', user: 'a', port: 22, metadata: {} }] as Host[];
    const paste = ['ssh a@old.example', 'ssh -p 70000 a@p.example', 'ssh x.example uptime', ...[1, 2, 3, 4, 5].map((n) => `ssh a@m${n}.example`)];
    const seen: HostRow[] = [];
    const run = startAddHosts({ entries: parseSshCommands(paste.join('\n')), existingHosts: existing, api, scansLocally: false, onRow: (r) => seen.push(r) });
    expect(run.rows.slice(0, 3).map((r) => r.status.kind)).toEqual(['exists', 'failed', 'failed']);
    expect(run.rows[1].status).toMatchObject({ message: 'The port in that command is not between 1 and 65535.' });
    expect(seen).toEqual([]); // reported one turn later
    const rows = await run.done;
    expect(rows.filter((r) => r.status.kind === 'ready')).toHaveLength(5);
    expect(peak()).toBeLessThanOrEqual(2);
    expect(calls).not.toContain('scan old.example');
    expect(seen.length).toBeGreaterThan(0);
  });

  it('waits on unknown keys, never covers a changed key with the batch answer, and aborting cancels without writing', async () => {
    const { api, calls } = fakeApi({
      manualHostKey: async ({ hostname }) => scan(hostname.startsWith('new') ? 'unknown' : 'mismatch'),
    });
    const parkedIds: string[] = [];
    const run = startAddHosts({
      entries: parseSshCommands('ssh a@new1.example\nssh a@changed.example\nssh a@new2.example'),
      existingHosts: [], api, scansLocally: false,
      onRow: (r) => { if (r.status.kind === 'confirming') parkedIds.push(r.id); },
    });
    while (parkedIds.length < 3) await new Promise((r) => setTimeout(r, 1));
    run.abort();
    const rows = await run.done;
    expect(summary(rows)).toEqual([['', 'failed', 'Cancelled.'], ['', 'failed', 'Cancelled.'], ['', 'failed', 'Cancelled.']]);
    expect(calls.filter((c) => c.startsWith('trust') || c.startsWith('add'))).toEqual([]);
  });

  it('trusts unknown keys on the batch answer and a changed key only row by row', async () => {
    const { api, calls } = fakeApi({
      manualHostKey: async ({ hostname }) => scan(hostname.startsWith('new') ? 'unknown' : 'mismatch'),
    });
    const parked = new Set<string>();
    const run = startAddHosts({
      entries: parseSshCommands('ssh a@new1.example\nssh a@changed.example'),
      existingHosts: [], api, scansLocally: false,
      onRow: (r) => { if (r.status.kind === 'confirming') parked.add(r.id); },
    });
    while (parked.size < 2) await new Promise((r) => setTimeout(r, 1));
    run.confirmFingerprints(true);
    await new Promise((r) => setTimeout(r, 30));
    expect(calls).toContain('trust new1.example');
    expect(calls).not.toContain('trust changed.example');
    run.confirmRow('a@changed.example:22', true);
    const rows = await run.done;
    expect(rows.map((r) => r.status.kind)).toEqual(['ready', 'ready']);
  });

  it('in the hosted shape grants its key from this computer and probes again after the pause', async () => {
    let authorized = false;
    const pauses: number[] = [];
    let probes = 0;
    const { api } = fakeApi({
      manualProbe: async () => {
        probes++;
        if (!authorized || probes < 3) return { ok: false, error: { category: 'authentication_failed', message: 'Permission denied (publickey).' } };
        return okProbe('box');
      },
    });
    const run = startAddHosts({
      entries: parseSshCommands('ssh a@box.example'),
      existingHosts: [], api, scansLocally: true,
      grantRemoteAccess: async () => { authorized = true; },
      delay: async (ms) => { pauses.push(ms); },
      onRow: () => {},
    });
    const rows = await run.done;
    expect(rows[0].status.kind).toBe('ready');
    expect(pauses).toEqual([4000]);
    expect(probes).toBe(3);
  });

  it('retries a failed row from its stage and takes the next name when the first is taken', async () => {
    let fail = true;
    const { api } = fakeApi({
      manualProbe: async () => (fail ? { ok: false, error: { category: 'timeout', message: 'slow' } } : okProbe('web')),
      addSshHost: async (input) => {
        if (input.alias === 'web') throw new ApiError('taken', 'alias_taken', 409);
        return { ...input };
      },
    });
    const rows: HostRow[] = [];
    const run = startAddHosts({
      entries: parseSshCommands('ssh a@one.example\nssh a@two.example'),
      existingHosts: [], api, scansLocally: false, onRow: (r) => rows.push(r),
    });
    await run.done;
    fail = false;
    run.retry('a@one.example:22');
    for (let i = 0; i < 100 && !rows.some((r) => r.status.kind === 'ready'); i++) await new Promise((r) => setTimeout(r, 2));
    expect(rows.find((r) => r.status.kind === 'ready')?.alias).toBe('web-2');
  });
});
