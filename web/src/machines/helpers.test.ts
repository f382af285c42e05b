import { describe, expect, it, vi } from 'vitest';
import type { FoundSshKey, Host } from '../api/types';
import { ApiError } from '../api/errors';
import { identityFields, resolveIdentityPath } from './identity';
import {
  aliasBase, aliasError, existingHost, keyNameFor, reserveAlias, sanitizeAlias, targetError,
  TEXT_BAD_PORT, TEXT_NO_USER, TEXT_UNREADABLE,
} from './target';
import { Gate, LIMITS, mapWithConcurrency } from './concurrency';
import { hostHomeDirectory, hostRepositories, importSshHosts } from './hosts';
import { parseSshCommand } from './sshCommand';

const key = (path: string): FoundSshKey => {
  const slash = path.lastIndexOf('/');
  return { name: path.slice(slash + 1), directory: path.slice(0, slash), path };
};

describe('resolveIdentityPath', () => {
  it.each([
    ['', [], undefined],
    ['  /abs/key ', [], '/abs/key'],
    ['id_none', [key('/home/me/.ssh/id_rsa')], undefined],
    // Exact case elsewhere beats a case twin in ~/.ssh: 2 < 4.
    ['WORK.pem', [key('/home/me/.ssh/work.pem'), key('/home/me/keys/WORK.pem')], '/home/me/keys/WORK.pem'],
    // Two exact matches: the one in a .ssh folder wins.
    ['k', [key('/home/me/Downloads/k'), key('/home/me/.ssh/k')], '/home/me/.ssh/k'],
    // Equal ranks: the shallower path, then search order.
    ['k', [key('/a/b/c/k'), key('/a/b/k')], '/a/b/k'],
    ['k', [key('/a/x/k'), key('/a/y/k')], '/a/x/k'],
    ['~/.ssh/K', [key('/home/me/.ssh/k')], '/home/me/.ssh/k'],
  ])('%j', (identity, keys, expected) => {
    expect(resolveIdentityPath(identity, keys)).toBe(expected);
  });

  it('sends a path as a path and a name as a name', () => {
    expect(identityFields('/k/a')).toEqual({ identityFilePath: '/k/a' });
    expect(identityFields('a')).toEqual({ identityFileName: 'a' });
    expect(identityFields(undefined)).toEqual({});
  });
});

describe('targetError', () => {
  const check = (raw: string) => {
    const p = parseSshCommand(raw) ?? {};
    return targetError({ ...p, port: p.port ?? 22 }, raw);
  };
  it.each([
    ['ssh me@box', undefined],
    ['ssh me@[::1]:2200', undefined],
    ['me@box', undefined],
    ['ssh -p 70000 me@box', TEXT_BAD_PORT],
    ['ssh -o port=0 me@box', TEXT_BAD_PORT],
    ['ssh -oPort=99999 me@box', TEXT_BAD_PORT],
    ['ssh box', TEXT_NO_USER],
    ['devbox', TEXT_UNREADABLE],
    ['ssh -v', TEXT_UNREADABLE],
    ['ssh me@-oProxyCommand=id', TEXT_BAD_PORT],
    ['ssh a;id@box', TEXT_BAD_PORT],
    ['ssh me@box$(id)', TEXT_BAD_PORT],
  ])('%s', (raw, expected) => {
    expect(check(raw)).toBe(expected);
  });
});

describe('names', () => {
  it.each([
    ['My Box!', 'my-box'],
    ['--Dev..Box--', 'dev..box'],
    ['fe80::1', 'fe80-1'],
    ['***', ''],
  ])('sanitizes %j', (input, expected) => {
    expect(sanitizeAlias(input)).toBe(expected);
  });

  it('suggests from the remote name, else the address, else "machine", and counts up when taken', () => {
    expect(aliasBase('Web-1.internal', '10.0.0.1')).toBe('web-1.internal');
    expect(aliasBase(undefined, '::1')).toBe('1');
    expect(aliasBase('', '')).toBe('machine');
    const taken = new Set(['box']);
    expect([reserveAlias('box', taken), reserveAlias('box', taken), reserveAlias('other', taken)])
      .toEqual(['box-2', 'box-3', 'other']);
    expect(keyNameFor('2001:db8::1')).toBe('2001-db8-1');
  });

  const hosts = [{ id: 'h1', alias: 'box', hostname: 'Box.Example', user: 'me', port: 22, metadata: {} }] as Host[];
  it('checks a chosen name and finds a machine already added', () => {
    expect(aliasError('box', hosts)).toBe('You already have a machine called box.');
    expect(aliasError('my box', hosts)).toBe('Machine names can use letters, numbers, dots, dashes, and underscores.');
    expect(aliasError('box2', hosts)).toBeUndefined();
    expect(existingHost({ hostname: 'box.example', user: 'me', port: 22 }, hosts)?.alias).toBe('box');
    expect(existingHost({ hostname: 'box.example', user: 'me', port: 2222 }, hosts)).toBeUndefined();
  });
});

describe('mapWithConcurrency', () => {
  it('keeps at most the limit in flight, answers in item order and survives rejections', async () => {
    let inFlight = 0;
    let peak = 0;
    const results = await mapWithConcurrency([5, 1, 4, 2, 3, 0], 2, async (n) => {
      inFlight++;
      peak = Math.max(peak, inFlight);
      await new Promise((r) => setTimeout(r, n));
      inFlight--;
      if (n === 4) throw new Error('four');
      return n * 10;
    });
    expect(peak).toBe(2);
    expect(results.map((r) => (r.status === 'fulfilled' ? r.value : (r.reason as Error).message)))
      .toEqual([50, 10, 'four', 20, 30, 0]);
  });

  it('hands a freed slot to a waiter before a newcomer', async () => {
    const gate = new Gate(1);
    const order: string[] = [];
    let release!: () => void;
    const first = gate.run(() => new Promise<void>((r) => { release = r; }));
    const waiter = gate.run(async () => { order.push('waiter'); });
    await Promise.resolve();
    release();
    await first;
    const newcomer = gate.run(async () => { order.push('newcomer'); });
    await Promise.all([waiter, newcomer]);
    expect(order).toEqual(['waiter', 'newcomer']);
    expect(LIMITS).toMatchObject({ hostKeyScans: 4, probes: 2, finalizations: 2, preinstalls: 2, reprobePauseMs: 4000 });
  });
});

describe('host helpers', () => {
  const host = (metadata: Record<string, unknown>) => ({ id: 'h', alias: 'a', hostname: 'h', port: 22, metadata }) as Host;
  it('reads home and repositories only when they have the right shape', () => {
    expect(hostHomeDirectory(host({ homeDirectory: '/home/me' }))).toBe('/home/me');
    expect(hostHomeDirectory(host({ homeDirectory: '' }))).toBeUndefined();
    expect(hostHomeDirectory(host({ homeDirectory: 3 }))).toBeUndefined();
    expect(hostRepositories(host({ repositories: ['/r', 4] }))).toEqual(['/r']);
    expect(hostRepositories(host({ repositories: 'x' }))).toEqual([]);
  });

  it('imports configured hosts in order, skips ones already there and stops on another failure', async () => {
    const seen: string[] = [];
    const events: string[] = [];
    const api = {
      importHost: async (input: { alias: string }) => {
        seen.push(input.alias);
        if (input.alias === 'b') throw new ApiError('exists', 'host_exists', 409);
        if (input.alias === 'c') throw new ApiError('boom', 'internal', 500);
        return host({});
      },
    };
    const machines = ['a', 'b', 'c', 'd'].map((alias) => ({ alias, hostname: alias, port: 22 }));
    await expect(importSshHosts(api, machines, {}, (e) => events.push(e))).rejects.toThrow('boom');
    expect(seen).toEqual(['a', 'b', 'c']);
    expect(events).toEqual(['host_added']);
  });
});

describe('installing agents on a new machine', () => {
  it.each([{ agreed: true }, { agreed: false }])('asks once, listing them, and installs only if agreed: $agreed', async ({ agreed }) => {
    const { preinstallAgents } = await import('./hosts');
    const installTools = vi.fn(() => Promise.resolve({}));
    const questions: string[] = [];
    preinstallAgents({ installTools }, 'box', ['claude', 'codex'], (q) => (questions.push(q), agreed), (id) => id.toUpperCase());
    expect(questions).toHaveLength(1);
    expect(questions[0]).toContain('box');
    expect(questions[0]).toContain('• CLAUDE\n• CODEX');
    expect(installTools).toHaveBeenCalledTimes(agreed ? 1 : 0);
  });
});
