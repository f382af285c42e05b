import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from './client';
import { ApiError } from './errors';
import { featureOf, forgetFeatureAnswersForTests, onTokenRefused, setRuntimeToken } from './request';

interface Call {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: unknown;
}

let calls: Call[] = [];
let answer: () => Promise<Response> = async () => new Response('{}', { status: 200 });

beforeEach(() => {
  calls = [];
  answer = async () => new Response('{}', { status: 200 });
  setRuntimeToken('tok');
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    calls.push({
      url,
      method: init.method ?? 'GET',
      headers: init.headers as Record<string, string>,
      body: init.body === undefined ? undefined : JSON.parse(init.body as string),
    });
    return answer();
  });
});
afterEach(() => {
  forgetFeatureAnswersForTests();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const base = 'http://127.0.0.1:8678';

describe('api operations', () => {
  const cases: { name: string; call: () => Promise<unknown>; method: string; path: string; body?: unknown }[] = [
    { name: 'sessions', call: () => api.sessions(), method: 'GET', path: '/v1/sessions' },
    { name: 'toolchain refresh', call: () => api.toolchain(true), method: 'GET', path: '/v1/toolchain?refresh=1' },
    { name: 'remoteToolchain encodes', call: () => api.remoteToolchain('a b/c'), method: 'GET', path: '/v1/toolchain/a%20b%2Fc' },
    { name: 'installTool', call: () => api.installTool('m', 'claude'), method: 'POST', path: '/v1/toolchain/m/tools/claude/install', body: {} },
    { name: 'installTools', call: () => api.installTools('m', ['codex']), method: 'POST', path: '/v1/toolchain/m/install', body: { tools: ['codex'] } },
    { name: 'sshPing without timeout', call: () => api.sshPing('m', 0), method: 'POST', path: '/v1/ssh/ping', body: { alias: 'm' } },
    { name: 'sshPing with timeout', call: () => api.sshPing('m', 2500), method: 'POST', path: '/v1/ssh/ping', body: { alias: 'm', timeoutMs: 2500 } },
    { name: 'bootstrapRunner without override', call: () => api.bootstrapRunner('m', 'h1'), method: 'POST', path: '/v1/ssh/bootstrap', body: { alias: 'm', hostId: 'h1' } },
    {
      name: 'importHost without user sends null',
      call: () => api.importHost({ alias: 'm', hostname: 'm.example', port: 22, proxyJump: 'jump' }, { os: 'linux' }),
      method: 'POST',
      path: '/v1/hosts',
      body: { alias: 'm', hostname: 'm.example', user: null, port: 22, metadata: { proxyJump: 'jump', os: 'linux' } },
    },
    { name: 'updateHost', call: () => api.updateHost('h 1', { defaultTool: 'codex' }), method: 'PATCH', path: '/v1/hosts/h%201', body: { metadata: { defaultTool: 'codex' } } },
    { name: 'deleteForward', call: () => api.deleteForward('h1', 8080), method: 'DELETE', path: '/v1/hosts/h1/forwards/8080' },
    { name: 'launchVm drops empty fields', call: () => api.launchVm('claude', '', ''), method: 'POST', path: '/v1/vms', body: { editor: 'claude' } },
    { name: 'awsStatus refresh', call: () => api.awsStatus(true), method: 'GET', path: '/v1/aws?refresh=1' },
    { name: 'control', call: () => api.control('session_1', 'kill'), method: 'POST', path: '/v1/sessions/session_1/control', body: { action: 'kill' } },
    { name: 'listDirectory', call: () => api.listDirectory('h1', '/home/u/a b'), method: 'GET', path: '/v1/hosts/h1/fs/list?path=%2Fhome%2Fu%2Fa%20b' },
    {
      name: 'writeFile',
      call: () => api.writeFile('h1', '/x', 'hi', null),
      method: 'PUT',
      path: '/v1/hosts/h1/fs/file',
      body: { path: '/x', content: 'hi', expectedSha256: null },
    },
    { name: 'billingPortal', call: () => api.billingPortal({ returnUrl: 'https://x/' }), method: 'POST', path: '/v1/billing/portal', body: { returnUrl: 'https://x/' } },
    { name: 'billingSetupIntent', call: () => api.billingSetupIntent(), method: 'POST', path: '/v1/billing/setup-intent', body: {} },
  ];
  it.each(cases)('$name', async ({ call, method, path, body }) => {
    await call();
    expect(calls).toHaveLength(1);
    expect(calls[0].method).toBe(method);
    expect(calls[0].url).toBe(base + path);
    expect(calls[0].body).toEqual(body);
  });

  it('sends content-type only with a body and the bearer only with a token', async () => {
    await api.vms();
    expect(calls[0].headers).toEqual({ authorization: 'Bearer tok' });
    setRuntimeToken('');
    await api.stopVm('v1');
    expect(calls[1].headers).toEqual({ 'content-type': 'application/json' });
  });

  it('refuses a GitHub token for a control plane elsewhere only', async () => {
    // The development base URL is the loopback control plane, so the deposit goes through.
    await api.githubDeposit('ghp_x');
    expect(calls[0].url).toBe(`${base}/v1/github/token`);
  });
});

describe('request answers', () => {
  it('turns an empty body into an empty object', async () => {
    answer = async () => new Response(null, { status: 204 });
    await expect(api.deleteHost('h1')).resolves.toEqual({});
  });

  it('reads the error envelope', async () => {
    answer = async () =>
      new Response(JSON.stringify({ error: { code: 'host_exists', message: 'Already there.', details: { guidance: 'Pick it.' } } }), {
        status: 409,
      });
    const err = await api.hosts().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ message: 'Already there.', code: 'host_exists', status: 409, guidance: 'Pick it.' });
  });

  it('falls back without the envelope', async () => {
    answer = async () => new Response('', { status: 502 });
    await expect(api.hosts()).rejects.toMatchObject({ message: 'Request failed with status 502', code: 'request_failed', status: 502 });
  });

  it('passes the parser error on for a body that is not JSON', async () => {
    answer = async () => new Response('<html>', { status: 200 });
    await expect(api.hosts()).rejects.toBeInstanceOf(SyntaxError);
  });

  it('passes a transport failure on unchanged', async () => {
    const failure = new TypeError('Failed to fetch');
    answer = async () => {
      throw failure;
    };
    await expect(api.hosts()).rejects.toBe(failure);
  });

  it('reports a time limit that fired as request_timeout', async () => {
    vi.stubGlobal('fetch', (_url: string, init: RequestInit) =>
      new Promise((_resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      }),
    );
    vi.spyOn(AbortSignal, 'timeout').mockImplementation(() => {
      const controller = new AbortController();
      setTimeout(() => controller.abort(), 5);
      return controller.signal;
    });
    await expect(api.awsConnect({ profile: 'p' })).rejects.toMatchObject({
      code: 'request_timeout',
      status: 0,
      message: 'The machine did not answer within 60 seconds — check that it is reachable and try again.',
    });
    vi.restoreAllMocks();
  });

  it('waits without a ceiling where the web view lacks timeout signals', async () => {
    const original = AbortSignal.timeout;
    // @ts-expect-error simulating an older web view
    AbortSignal.timeout = undefined;
    let seen: AbortSignal | undefined | null = null;
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
      seen = init.signal;
      return new Response('{"ok":true}');
    });
    try {
      await expect(api.manualProbe({ hostname: 'h', port: 22, user: 'u' })).resolves.toEqual({ ok: true });
      expect(seen).toBeUndefined();
    } finally {
      AbortSignal.timeout = original;
    }
  });
});

describe('features the control plane does not offer', () => {
  it.each([
    ['/v1/vms', 'vms'], ['/v1/vms/vm_1/stop', 'vms'], ['/v1/aws?refresh=1', 'aws'], ['/v1/billing/portal', 'billing'],
    ['/v1/vmsx', null], ['/v1/sessions', null], ['/v1/hosts/h/fs/list?path=/v1/vms', null],
  ])('%s belongs to %s', (path, feature) => {
    expect(featureOf(path)).toBe(feature);
  });

  it('asks once per page load and answers later questions itself', async () => {
    answer = async () => new Response(JSON.stringify({ error: { code: 'not_implemented', message: 'no' } }), { status: 501 });
    for (let i = 0; i < 3; i++) await expect(api.vms()).rejects.toMatchObject({ status: 501 });
    await expect(api.launchVm('claude')).rejects.toMatchObject({ status: 501 });
    await expect(api.billing()).rejects.toMatchObject({ status: 501 });
    await expect(api.billing()).rejects.toMatchObject({ status: 501 });
    expect(calls.map((c) => new URL(c.url).pathname)).toEqual(['/v1/vms', '/v1/billing']);
  });
});

describe('a refused token', () => {
  it('is reported once per refusal of the token in use, not for a machine refusing SSH', async () => {
    const refused: string[] = [];
    const stop = onTokenRefused((t) => refused.push(t));
    answer = async () => new Response(JSON.stringify({ error: { code: 'authentication_failed', message: 'ssh said no' } }), { status: 401 });
    await expect(api.hosts()).rejects.toBeInstanceOf(ApiError);
    answer = async () => new Response(JSON.stringify({ error: { code: 'unauthorized', message: 'Missing or invalid token' } }), { status: 401 });
    await expect(api.hosts()).rejects.toBeInstanceOf(ApiError);
    stop();
    await expect(api.hosts()).rejects.toBeInstanceOf(ApiError);
    expect(refused).toEqual(['tok']);
  });
});
