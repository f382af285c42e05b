import { describe, expect, it } from 'vitest';
import type { Host, ManualProbeResponse, ManualRemoteFacts } from '../api/types';
import { ApiError } from '../api/errors';
import type { AddHostsApi, GrantInput } from './batch';
import {
  addMachine, deriveForm, hardwareLine, probeAndRoute, recognitionNote, retryProbe, toolLines, type FlowDeps, type ProbeOk,
} from './singleFlow';

const facts = (over: Partial<ManualRemoteFacts> = {}): ManualRemoteFacts => ({
  hostname: 'Web Box', os: 'Linux', architecture: 'x86_64', gpus: [], homeDirectory: '/home/u', ...over,
});
const ok = (over: Partial<ProbeOk> = {}): ProbeOk => ({ ok: true, latencyMs: 3, remote: facts(), toolchain: null, ...over });
const denied: ManualProbeResponse = { ok: false, error: { category: 'authentication_failed', message: 'Permission denied (publickey).', guidance: 'Add the key' } };
const target = { hostname: '10.0.0.5', user: 'dev', port: 2222 };

function stub(probes: ManualProbeResponse[], over: Partial<AddHostsApi> = {}) {
  const calls: string[] = [];
  const api: AddHostsApi = {
    manualHostKey: async () => ({ state: 'known', keyLine: 'k', fingerprint: 'f', keyType: 't' }),
    manualTrustHostKey: async () => ({}),
    manualKeygen: async (name) => { calls.push(`keygen ${name}`); return { identityFileName: `cp-${name}`, publicKey: 'pk' }; },
    sshPublicKey: async (name) => { calls.push(`public ${name}`); return { publicKey: `pk-${name}` }; },
    searchSshKeys: async () => ({ keys: [] }),
    manualProbe: async (input) => {
      calls.push(`probe ${input.identityFileName ?? input.identityFilePath ?? '-'}`);
      return probes.shift() ?? denied;
    },
    addSshHost: async (input) => { calls.push(`add ${input.alias} ${input.identityFilePath ?? input.identityFileName ?? '-'}`); return input; },
    importHost: async (input, metadata) => {
      calls.push(`import ${input.alias} ${JSON.stringify(metadata)}`);
      return { id: `h-${input.alias}`, alias: input.alias, hostname: input.hostname, port: input.port, metadata };
    },
    bootstrapRunner: async (alias) => { calls.push(`bootstrap ${alias}`); },
    ...over,
  };
  return { api, calls };
}

describe('what a paste fills in', () => {
  it('takes the key name, or with scansLocally the local key path, and clears everything for a paste of several', () => {
    const one = 'ssh -p 2222 -i ~/.ssh/Work.pem dev@10.0.0.5';
    expect(deriveForm(one, false)).toMatchObject({ target, identity: 'Work.pem' });
    expect(deriveForm(one, false).localIdentity).toBeUndefined();
    expect(deriveForm(one, true)).toMatchObject({ target, localIdentity: '~/.ssh/Work.pem' });
    expect(deriveForm(one, true).identity).toBeUndefined();
    expect(deriveForm('ssh a@h1.example\nssh b@h2.example', false)).toMatchObject({ target: null });
    // A full path outside ~/.ssh is used as written; the control plane would not find it by its name alone.
    expect(deriveForm('ssh -i /srv/keys/id_work dev@10.0.0.5', false).identity).toBe('/srv/keys/id_work');
  });

  it.each([
    ['ssh -i /keys/id_work dev@box.example', 'Host recognized · key id_work'],
    ['ssh dev@box.example', 'Host recognized · key from your ssh agent'],
    ['ssh a@h1.example\nssh b@h2.example\nssh c@h3.example', '3 hosts recognized'],
    ['', undefined],
  ])('notes %j as %j', (paste, note) => {
    expect(recognitionNote(deriveForm(paste, false))).toBe(note);
  });
});

describe('the setup step facts', () => {
  it('joins the hardware line and counts distinct GPUs', () => {
    expect(hardwareLine(facts({ prettyName: 'Debian 12', cpuCount: 8, memoryKb: 32_000_000, gpus: ['A10', 'A10', 'T4'] })))
      .toBe('Debian 12 · 8 vCPU · 31 GB RAM · 2× A10 · 1× T4');
    expect(hardwareLine(facts())).toBe('Linux x86_64');
  });

  it('describes each tool that is present and says when the check did not finish', () => {
    expect(toolLines(null)).toEqual(["Tool check didn't finish"]);
    expect(toolLines({
      host: { os: 'linux', architecture: 'x64' },
      tools: [
        { id: 'a', displayName: 'Alpha', readiness: 'ready', version: '1.2' },
        { id: 'b', displayName: 'Beta', readiness: 'needs_auth' },
        { id: 'c', displayName: 'Gamma', readiness: 'broken', remediation: 'Reinstall it' },
        { id: 'd', displayName: 'Delta', readiness: 'absent' },
        { id: 'e', displayName: 'Eps', readiness: 'not_on_path' },
      ],
    })).toEqual(['Alpha 1.2 — signed in', 'Beta — installed, not signed in', 'Gamma — Reinstall it', 'Eps — not on path']);
  });
});

describe('where a probe leads', () => {
  const deps = (api: AddHostsApi, extra: Partial<FlowDeps> = {}): FlowDeps => ({ api, scansLocally: false, ...extra });

  it('goes to setup with the identity in use', async () => {
    const { api, calls } = stub([ok()]);
    expect(await probeAndRoute(deps(api), target, '/k/id', undefined)).toMatchObject({ kind: 'setup', identity: '/k/id' });
    expect(calls).toEqual(['probe /k/id']);
  });

  it('returns to the form with the message and guidance for any other failure', async () => {
    const { api } = stub([{ ok: false, error: { category: 'timeout', message: 'Timed out', guidance: 'Check the port' } }]);
    expect(await probeAndRoute(deps(api), target, undefined, undefined)).toEqual({ kind: 'form', error: 'Timed out — Check the port', identity: undefined });
  });

  it('on a refusal generates a key named after the address and shows the denied step', async () => {
    const { api, calls } = stub([denied]);
    expect(await probeAndRoute(deps(api), target, undefined, undefined))
      .toEqual({ kind: 'denied', message: 'Permission denied (publickey).', identity: 'cp-10.0.0.5' });
    expect(calls).toEqual(['probe -', 'keygen 10.0.0.5']);
  });

  it('still shows the denied step when the key cannot be generated', async () => {
    const { api } = stub([denied], { manualKeygen: async () => { throw new Error('disk full'); } });
    expect(await probeAndRoute(deps(api), target, undefined, undefined)).toMatchObject({ kind: 'denied', identity: undefined });
  });

  it('in the hosted shape installs the key from this computer and probes again after the pause', async () => {
    const grants: GrantInput[] = [];
    const pauses: number[] = [];
    const { api, calls } = stub([denied, denied, ok()]);
    const outcome = await probeAndRoute(deps(api, {
      scansLocally: true,
      grantRemoteAccess: async (input) => { grants.push(input); },
      delay: async (ms) => { pauses.push(ms); },
    }), target, undefined, '~/.ssh/mine');
    expect(outcome).toMatchObject({ kind: 'setup', identity: 'cp-10.0.0.5' });
    expect(grants).toEqual([{ destination: 'dev@10.0.0.5', port: 2222, identity: '~/.ssh/mine', publicKey: 'pk-cp-10.0.0.5' }]);
    expect(pauses).toEqual([4000]);
    expect(calls).toEqual(['keygen 10.0.0.5', 'probe cp-10.0.0.5', 'public cp-10.0.0.5', 'probe cp-10.0.0.5', 'probe cp-10.0.0.5']);
  });

  it('in the hosted shape falls back to the denied step when the grant fails', async () => {
    const { api } = stub([denied]);
    const outcome = await probeAndRoute(deps(api, {
      scansLocally: true, grantRemoteAccess: async () => { throw new Error('ssh refused'); }, delay: async () => {},
    }), target, undefined, undefined);
    expect(outcome).toMatchObject({ kind: 'denied', message: 'Permission denied (publickey).' });
  });

  it('a retry from the denied step names a failure or answers the facts', async () => {
    const { api } = stub([denied, ok()]);
    expect(await retryProbe(deps(api), target, 'k')).toBe('Permission denied (publickey). — Add the key');
    expect(await retryProbe(deps(api), target, 'k')).toMatchObject({ ok: true });
  });
});

describe('adding the named machine', () => {
  const existing: Host[] = [{ id: 'h1', alias: 'taken', hostname: 'x', port: 22, metadata: {} }];
  const probe = ok({
    toolchain: { host: { os: 'linux', architecture: 'x64' }, tools: [
      { id: 'a', displayName: 'A', readiness: 'needs_auth' }, { id: 'b', displayName: 'B', readiness: 'ready' },
    ] },
  });

  it.each([
    ['my box', 'Machine names can use letters, numbers, dots, dashes, and underscores.'],
    ['taken', 'You already have a machine called taken.'],
  ])('refuses the name %j before writing anything', async (alias, message) => {
    const { api, calls } = stub([]);
    expect(await addMachine({ api, scansLocally: false }, { alias, target, probe, hosts: existing }))
      .toEqual({ kind: 'invalid', message });
    expect(calls).toEqual([]);
  });

  it('writes the config entry, imports with the probe metadata, pre-installs and installs the runner', async () => {
    const { api, calls } = stub([]);
    const events: string[] = [];
    const pre: string[] = [];
    const outcome = await addMachine({ api, scansLocally: false, track: (e, p) => events.push(`${e} ${p.source ?? ''}`.trim()), preinstallAgents: (a) => pre.push(a) },
      { alias: 'box', target, identity: '/k/id', probe, hosts: existing });
    expect(outcome).toMatchObject({ kind: 'added', host: { id: 'h-box' } });
    expect(calls).toEqual([
      'add box /k/id',
      'import box {"os":"Linux","architecture":"x86_64","homeDirectory":"/home/u","toolchain":' + JSON.stringify(probe.toolchain) + ',"defaultTool":"b"}',
      'bootstrap box',
    ]);
    expect(events).toEqual(['host_added single', 'persistent_sessions_enabled']);
    expect(pre).toEqual(['box']);
  });

  it('reports a machine whose runner did not install as added with the retry hint', async () => {
    const { api } = stub([], { bootstrapRunner: async () => { throw new ApiError('checksum mismatch', 'bootstrap_failed', 500); } });
    const events: string[] = [];
    const outcome = await addMachine({ api, scansLocally: false, track: (e) => events.push(e) }, { alias: 'box', target, probe, hosts: [] });
    expect(outcome).toEqual({
      kind: 'partial', host: expect.objectContaining({ id: 'h-box' }),
      message: 'box was added, but the session keeper could not be installed yet: checksum mismatch. Retry it from the machine list with “Keep work running”.',
    });
    expect(events).toEqual(['host_added', 'persistent_sessions_failed']);
  });

  it('shows an earlier failure and reports nothing', async () => {
    const { api, calls } = stub([], { importHost: async () => { throw new ApiError('database is locked', 'internal', 500); } });
    expect(await addMachine({ api, scansLocally: false }, { alias: 'box', target, probe, hosts: [] }))
      .toEqual({ kind: 'failed', message: 'database is locked' });
    expect(calls.some((c) => c.startsWith('bootstrap'))).toBe(false);
  });
});
