import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';
import { clientConfig, createAnalytics, OPT_OUT_KEY, vmLaunchFailureReason, type AnalyticsClient } from './analytics';
import { scrubText, scrubValue } from './scrub';

function fakeClient() {
  const calls: unknown[][] = [];
  const client: AnalyticsClient = {
    init: (...a) => calls.push(['init', ...a]),
    capture: (...a) => calls.push(['capture', ...a]),
    identify: (...a) => calls.push(['identify', ...a]),
    reset: () => calls.push(['reset']),
    opt_out_capturing: () => calls.push(['opt_out']),
    opt_in_capturing: () => calls.push(['opt_in']),
  };
  return { client, calls, names: () => calls.map((c) => (c[0] === 'capture' ? `capture:${c[1]}` : c[0])) };
}

function setup(over: { key?: string; host?: string; storage?: Storage; pageOpenedAt?: number } = {}) {
  const fake = fakeClient();
  const load = vi.fn(async () => fake.client);
  const storage = over.storage ?? window.localStorage;
  const analytics = createAnalytics({
    key: 'key' in over ? over.key : 'phc_test',
    host: 'host' in over ? over.host : 'https://ingest.example',
    storage: () => storage,
    load,
    pageOpenedAt: over.pageOpenedAt ?? Date.parse('2026-01-10T12:00:00Z'),
  });
  return { analytics, load, ...fake };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('scrubber', () => {
  const cases = [
    { input: 'mail ada.l+x@example.co.uk now', want: 'mail [email] now' },
    { input: 'open /home/ubuntu/project, then', want: 'open [path], then' },
    { input: 'C:\\Users\\ada\\repo;', want: '[path];' },
    { input: 'ssh: connect to host db-1.internal port 22', want: 'ssh: connect to host [host] port 22' },
    { input: 'HOSTNAME   box7', want: 'HOSTNAME   [host]' },
    { input: 'as ubuntu@box-7:2222 ok', want: 'as [host] ok' },
    { input: `token ${'a'.repeat(40)} end`, want: 'token [redacted] end' },
    { input: 'short abc-123 stays', want: 'short abc-123 stays' },
  ];
  it.each(cases)('$input', ({ input, want }) => {
    expect(scrubText(input)).toBe(want);
  });

  it('walks lists and objects four levels deep and keeps identity keys', () => {
    const id = 'x'.repeat(48);
    const out = scrubValue({
      distinct_id: id,
      $device_id: id,
      email: 'ada@example.com',
      nested: { list: ['ada@example.com'], deeper: { deepest: { level4: 'ada@example.com', more: { tooDeep: 'ada@example.com' } } } },
      count: 3,
    });
    expect(out).toEqual({
      distinct_id: id,
      $device_id: id,
      email: 'ada@example.com',
      nested: { list: ['[email]'], deeper: { deepest: { level4: '[email]', more: { tooDeep: 'ada@example.com' } } } },
      count: 3,
    });
  });

  it('runs over every outgoing event', () => {
    const before = clientConfig('https://h').before_send as (e: unknown) => { properties: unknown };
    expect(before({ properties: { path: '/root/.ssh/id_ed25519' } }).properties).toEqual({ path: '[path]' });
  });
});

describe('analytics', () => {
  it.each([
    { name: 'no key', key: undefined },
    { name: 'no host', host: undefined },
  ])('is inert with $name', async (over) => {
    const { analytics, load } = setup(over);
    analytics.capture('app_opened', { version: '1' });
    analytics.identify('u1', 'a@b.c');
    analytics.setOptOut(false);
    await settle();
    expect(load).not.toHaveBeenCalled();
    expect(analytics.enabled).toBe(false);
    expect(analytics.optedOut()).toBe(false);
  });

  it('never loads the client when opted out', async () => {
    window.localStorage.setItem(OPT_OUT_KEY, '1');
    try {
      const { analytics, load } = setup();
      analytics.capture('app_opened');
      await settle();
      expect(load).not.toHaveBeenCalled();
      expect(analytics.optedOut()).toBe(true);
    } finally {
      window.localStorage.removeItem(OPT_OUT_KEY);
    }
  });

  it('loads once, replays queued calls in order and ignores names off the list', async () => {
    const { analytics, load, names } = setup();
    analytics.capture('app_opened');
    analytics.identify('u1', 'a@b.c');
    analytics.capture('not_an_event' as 'app_opened');
    analytics.capture('signed_in');
    await settle();
    analytics.capture('host_added', { source: 'single' });
    expect(load).toHaveBeenCalledTimes(1);
    expect(names()).toEqual(['init', 'capture:app_opened', 'identify', 'capture:signed_in', 'capture:host_added']);
  });

  it('drops the queue and stays quiet when the client cannot load', async () => {
    const { analytics } = setup();
    const failing = createAnalytics({
      key: 'k', host: 'h', storage: () => window.localStorage, load: vi.fn(async () => Promise.reject(new Error('blocked'))), pageOpenedAt: 0,
    });
    failing.capture('app_opened');
    await settle();
    expect(() => failing.capture('signed_in')).not.toThrow();
    expect(analytics.enabled).toBe(true);
  });

  it('honours an opt-out in memory when storage refuses writes', async () => {
    const broken = {
      getItem: () => null,
      setItem: () => {
        throw new Error('full');
      },
      removeItem: () => {},
    } as unknown as Storage;
    const { analytics, names } = setup({ storage: broken });
    analytics.capture('app_opened');
    await settle();
    analytics.setOptOut(true);
    analytics.capture('signed_in');
    expect(names()).toEqual(['init', 'capture:app_opened', 'opt_out']);
    expect(analytics.optedOut()).toBe(true);
  });

  it('reports surviving agents once, only for sessions running before the page opened', async () => {
    const { analytics, calls } = setup();
    const sessions = [
      { id: 'a', startedAt: '2026-01-10T11:00:00Z' },
      { id: 'b', startedAt: '2026-01-10T11:30:20Z' },
      { id: 'c', startedAt: '2026-01-10T10:00:00Z', endedAt: '2026-01-10T10:05:00Z' },
      { id: 'd', startedAt: '2026-01-10T12:01:00Z' },
      { id: 'e' },
    ].map((s) => ({ hostId: 'h', runnerId: 'r', adapter: 'claude', name: 'n', status: 'running' as const, ...s }));
    analytics.reportSurvivors(sessions);
    analytics.reportSurvivors(sessions);
    await settle();
    expect(calls.filter((c) => c[0] === 'capture')).toEqual([['capture', 'agents_survived', { count: 2, oldestMinutes: 60 }]]);
  });

  it('sends nothing for a cold start', async () => {
    const { analytics, load } = setup();
    analytics.reportSurvivors([
      { id: 'd', hostId: 'h', runnerId: 'r', adapter: 'shell', name: 'n', status: 'running', startedAt: '2026-01-10T12:01:00Z' },
    ]);
    await settle();
    expect(load).not.toHaveBeenCalled();
  });

  it('gives the control plane code as the launch failure reason, else unknown', () => {
    expect(vmLaunchFailureReason(new ApiError('No capacity in eu-west-1 for account 1234', 'capacity', 503))).toBe('capacity');
    expect(vmLaunchFailureReason(new TypeError('Failed to fetch'))).toBe('unknown');
    expect(vmLaunchFailureReason(new ApiError('timeout', 'request_timeout', 0))).toBe('unknown');
  });
});
