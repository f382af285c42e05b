import { afterEach, describe, expect, it, vi } from 'vitest';
import { probeHost } from './probe';

afterEach(() => vi.useRealTimers());

const host = { alias: 'slow', hostname: 'slow.lan', port: 22 };

describe('host probe', () => {
  it('calls a host that answers after 3 seconds unreachable, even though it answers', async () => {
    vi.useFakeTimers();
    const api = {
      manualHostKey: vi.fn(() => new Promise<never>((resolve) => setTimeout(() => resolve({} as never), 3_500))),
      sshTest: vi.fn(() => new Promise<never>((resolve) => setTimeout(() => resolve({ ok: true } as never), 3_700))),
    };
    const local = probeHost(host, api, true);
    const remote = probeHost(host, api, false);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(await local).toBe('unreachable');
    expect(await remote).toBe('unreachable');
    expect(api.sshTest).toHaveBeenCalledWith('slow', 3_000);
  });

  it('calls a quick answer reachable, and a refused test unreachable', async () => {
    const ok = { manualHostKey: vi.fn(async () => ({}) as never), sshTest: vi.fn(async () => ({ ok: true })) };
    expect(await probeHost(host, ok, true)).toBe('reachable');
    expect(await probeHost(host, ok, false)).toBe('reachable');
    const refused = { manualHostKey: vi.fn(async () => Promise.reject(new Error('no'))), sshTest: vi.fn(async () => ({ ok: false })) };
    expect(await probeHost(host, refused, true)).toBe('unreachable');
    expect(await probeHost(host, refused, false)).toBe('unreachable');
  });
});
