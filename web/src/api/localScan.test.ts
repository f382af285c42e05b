import { afterEach, describe, expect, it, vi } from 'vitest';
import { forgetLocalScanForTests, localToolchainScan } from './localScan';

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
