import { describe, expect, it, vi } from 'vitest';
import { ageLabel, parseReachability, ReachabilityMonitor, REACHABILITY_MAX_AGE_MS, type ReachabilityMap } from './reachability';

describe('reachability cache', () => {
  it('keeps only well-formed records younger than seven days', () => {
    const now = 10 * REACHABILITY_MAX_AGE_MS;
    const raw = JSON.stringify({
      fresh: { state: 'online', checkedAt: now - 1000 },
      offline: { state: 'offline', checkedAt: now - REACHABILITY_MAX_AGE_MS + 1 },
      old: { state: 'online', checkedAt: now - REACHABILITY_MAX_AGE_MS - 1 },
      badState: { state: 'maybe', checkedAt: now },
      badTime: { state: 'online', checkedAt: '1700000000000' },
      notRecord: 5,
    });
    expect(parseReachability(raw, now)).toEqual({
      fresh: { state: 'online', checkedAt: now - 1000 },
      offline: { state: 'offline', checkedAt: now - REACHABILITY_MAX_AGE_MS + 1 },
    });
  });

  it.each([['{nope'], ['[1,2]'], ['"text"'], ['null'], [null]])('loads %j as empty', (raw) => {
    expect(parseReachability(raw, Date.now())).toEqual({});
  });

  it.each([
    [-5_000, 'just now'],
    [9_400, 'just now'],
    [40_000, '40s ago'],
    [59_400, '59s ago'],
    [75_000, '1m ago'],
    [90_000, '2m ago'],
    [300_000, '5m ago'],
    [59 * 60_000, '59m ago'],
    [90 * 60_000, '2h ago'],
    [23 * 3_600_000, '23h ago'],
    [36 * 3_600_000, '2d ago'],
  ])('%i ms reads %s', (ms, want) => {
    expect(ageLabel(ms)).toBe(want);
  });
});

describe('connectivity checks', () => {
  function monitor(initial: ReachabilityMap, ping: (alias: string) => Promise<{ ok: boolean }>, now = 100_000) {
    const saved: ReachabilityMap[] = [];
    const sleeps: number[] = [];
    const m = new ReachabilityMonitor(initial, {
      ping: vi.fn(ping),
      sleep: async (ms) => {
        sleeps.push(ms);
      },
      now: () => now,
      save: (map) => saved.push(map),
      onChange: () => {},
    });
    return { m, saved, sleeps };
  }
  const hosts = [
    { id: 'h1', alias: 'one' },
    { id: 'h2', alias: 'two' },
    { id: 'h3', alias: 'three' },
  ];

  it('skips connected machines and fresh records, and saves each verdict', async () => {
    const pinged: string[] = [];
    const { m, saved } = monitor(
      { h2: { state: 'offline', checkedAt: 100_000 - 30_000 }, h3: { state: 'online', checkedAt: 100_000 - 45_000 } },
      async (alias) => {
        pinged.push(alias);
        return { ok: alias === 'three' };
      },
    );
    await m.round(hosts, new Set(['h1']));
    expect(pinged).toEqual(['three']);
    expect(m.records.h3).toEqual({ state: 'online', checkedAt: 100_000 });
    expect(saved).toHaveLength(1);
  });

  it('retries failed requests and keeps the earlier verdict when all four fail', async () => {
    const earlier = { state: 'online' as const, checkedAt: 1 };
    const { m, saved, sleeps } = monitor({ h1: earlier }, async () => {
      throw new TypeError('Failed to fetch');
    });
    await m.round([hosts[0]], new Set());
    expect(sleeps).toEqual([1_000, 3_000, 6_000]);
    expect(m.records.h1).toBe(earlier);
    expect(saved).toEqual([]);
  });

  it('a forced round probes every machine whatever its age', async () => {
    const pinged: string[] = [];
    const { m } = monitor({ h1: { state: 'online', checkedAt: 100_000 } }, async (alias) => {
      pinged.push(alias);
      return { ok: false };
    });
    await m.round(hosts, new Set(['h2']), true);
    expect(pinged.sort()).toEqual(['one', 'three', 'two']);
  });
});
