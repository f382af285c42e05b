import { afterEach, describe, expect, it, vi } from 'vitest';
import { forgetLocalScanForTests, localToolchainScan, readSshScan, readToolchainScan } from './localScan';

afterEach(() => {
  delete window.mavoDesktop;
  forgetLocalScanForTests();
});

function desktopAnswering(answers: (() => Promise<unknown>)[]) {
  const invoke = vi.fn((name: string) => {
    expect(name).toBe('scan_local_toolchain');
    const next = answers.shift();
    if (!next) throw new Error('unexpected scan');
    return next();
  });
  window.mavoDesktop = { invoke, listen: () => () => {} };
  return invoke;
}

const scanText = JSON.stringify({ scan: { host: { os: 'darwin', architecture: 'arm64' }, tools: [] }, localCredentials: [] });

describe('local toolchain scan cache', () => {
  it('shares one scan for 60 seconds from its start and rescans on refresh', async () => {
    let now = 1_000;
    const invoke = desktopAnswering([async () => scanText, async () => scanText, async () => scanText]);
    const a = localToolchainScan(false, () => now);
    const b = localToolchainScan(false, () => now);
    expect(a).toBe(b);
    await a;
    now += 59_999;
    await localToolchainScan(false, () => now);
    expect(invoke).toHaveBeenCalledTimes(1);
    now += 1;
    await localToolchainScan(false, () => now);
    expect(invoke).toHaveBeenCalledTimes(2);
    await localToolchainScan(true, () => now);
    expect(invoke).toHaveBeenCalledTimes(3);
  });

  it('does not keep a failed scan', async () => {
    const invoke = desktopAnswering([async () => Promise.reject('scan failed'), async () => scanText]);
    await expect(localToolchainScan(false)).rejects.toThrow('scan failed');
    await expect(localToolchainScan(false)).resolves.toMatchObject({ localCredentials: [] });
    expect(invoke).toHaveBeenCalledTimes(2);
  });
});

describe('reading the scans as untrusted text', () => {
  it.each([
    ['not JSON', 'Traceback (most recent call last)'],
    ['not an object', '[1, 2]'],
    ['no tool list', JSON.stringify({ scan: { host: {} } })],
    ['not text at all', 42],
  ])('refuses a toolchain answer that is %s with a readable sentence', (_name, text) => {
    expect(() => readToolchainScan(text)).toThrow('The tool scan of this computer gave an answer that could not be read.');
  });

  it('keeps only well-formed tools and logins', () => {
    const read = readToolchainScan(JSON.stringify({
      scan: { host: null, tools: [null, { id: 'claude', readiness: 'ready' }, { id: 7 }] },
      localCredentials: [{ toolId: 'claude', available: true }, { toolId: 'codex', available: 'yes' }, 'x'],
    }));
    expect(read.scan.tools.map((t) => t.id)).toEqual(['claude']);
    expect(read.scan.host).toEqual({ os: '', architecture: '' });
    expect(read.localCredentials).toEqual([{ toolId: 'claude', available: true }]);
    expect(readToolchainScan(JSON.stringify({ scan: { tools: [] }, localCredentials: {} })).localCredentials).toEqual([]);
  });

  it('keeps only well-formed SSH hosts and keys, and an absent list reads as empty', () => {
    const read = readSshScan(JSON.stringify({
      hosts: [{ alias: 'box', hostname: 'box.lan', port: 22 }, { alias: 'x' }, 3],
      keys: ['id_ed25519', 4],
    }));
    expect(read).toEqual({ hosts: [{ alias: 'box', hostname: 'box.lan', port: 22 }], keys: ['id_ed25519'], foundKeys: [] });
    expect(() => readSshScan('null')).toThrow('The SSH scan of this computer gave an answer that could not be read.');
  });
});
