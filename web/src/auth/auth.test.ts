import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { KEYS } from '../state/storage';
import { claimAccount, rememberEmailAtStartForTests } from './account';
import { SessionAdoption, type AdoptionDeps } from './adoption';
import { waitForOauthCode } from './identity';
import { stripProviderTokens, strippingStorage } from './storageAdapter';

describe('provider token stripping', () => {
  it.each([
    {
      name: 'session with both provider tokens',
      input: JSON.stringify({ access_token: 'a', provider_token: 'p', provider_refresh_token: 'r', user: { id: 'u' } }),
      want: JSON.stringify({ access_token: 'a', user: { id: 'u' } }),
    },
    { name: 'one of them', input: '{"provider_token":"p","x":1}', want: '{"x":1}' },
    { name: 'PKCE verifier', input: 'abc123-verifier', want: 'abc123-verifier' },
    { name: 'object without them keeps its bytes', input: '{ "access_token": "a" }', want: '{ "access_token": "a" }' },
    { name: 'list', input: '[{"provider_token":"p"}]', want: '[{"provider_token":"p"}]' },
    { name: 'JSON text value', input: '"provider_token"', want: '"provider_token"' },
  ])('$name', ({ input, want }) => {
    expect(stripProviderTokens(input)).toBe(want);
  });

  it('strips on write and passes reads and removals through', () => {
    const backing = new Map<string, string>();
    const storage = strippingStorage(() => ({
      getItem: (k) => backing.get(k) ?? null,
      setItem: (k, v) => void backing.set(k, v),
      removeItem: (k) => void backing.delete(k),
    }));
    storage.setItem('sb', '{"provider_refresh_token":"r","access_token":"a"}');
    expect(storage.getItem('sb')).toBe('{"access_token":"a"}');
    storage.removeItem('sb');
    expect(storage.getItem('sb')).toBeNull();
  });
});

describe('claiming an account', () => {
  beforeEach(() => {
    window.localStorage.clear();
    window.localStorage.setItem(KEYS.onboardingComplete, 'v1');
    window.localStorage.setItem(KEYS.profileName, 'Ada');
    window.localStorage.setItem(KEYS.awsConsent, 'approved-v1');
    window.localStorage.setItem(KEYS.enabledAgents, '["claude"]');
    window.localStorage.setItem(KEYS.tmuxSessions, 'off');
  });
  afterEach(() => window.localStorage.clear());

  const personalLeft = () =>
    [KEYS.onboardingComplete, KEYS.profileName, KEYS.awsConsent, KEYS.enabledAgents].filter((k) => window.localStorage.getItem(k) !== null)
      .length;

  it.each([
    { name: 'same recorded id', recorded: 'u1', emailAtStart: 'a@x.io', id: 'u1', email: 'other@x.io', forgot: false },
    { name: 'different recorded id', recorded: 'u1', emailAtStart: '', id: 'u2', email: 'b@x.io', forgot: true },
    { name: 'only an e-mail recorded, same e-mail', recorded: null, emailAtStart: 'a@x.io', id: 'u9', email: 'a@x.io', forgot: false },
    { name: 'only an e-mail recorded, another e-mail', recorded: null, emailAtStart: 'a@x.io', id: 'u9', email: 'b@x.io', forgot: true },
    { name: 'nothing recorded', recorded: null, emailAtStart: '', id: 'u9', email: 'b@x.io', forgot: false },
  ])('$name', ({ recorded, emailAtStart, id, email, forgot }) => {
    if (recorded) window.localStorage.setItem(KEYS.accountId, recorded);
    rememberEmailAtStartForTests(emailAtStart);
    expect(claimAccount(id, email)).toBe(forgot);
    expect(personalLeft()).toBe(forgot ? 0 : 4);
    expect(window.localStorage.getItem(KEYS.accountId)).toBe(id);
    expect(window.localStorage.getItem(KEYS.profileEmail)).toBe(email);
    expect(window.localStorage.getItem(KEYS.tmuxSessions)).toBe('off');
  });
});

describe('session adoption', () => {
  function setup(hosted: boolean, claim = () => false) {
    const log: string[] = [];
    const deps: AdoptionDeps = {
      hosted,
      identify: (id) => log.push(`identify:${id}`),
      resetIdentity: () => log.push('reset'),
      signedInEvent: () => log.push('signed_in'),
      setToken: (t) => log.push(`token:${t}`),
      claimAccount: vi.fn(claim),
      forgotAnswers: () => log.push('forgot'),
      setPhase: (p) => log.push(`phase:${p}`),
    };
    return { adoption: new SessionAdoption(deps), log, deps };
  }
  const session = (id: string, token: string) => ({ access_token: token, user: { id, email: `${id}@x.io` } });

  it('reports a sign-in once per account and follows hourly refreshes in the hosted shape', () => {
    const { adoption, log } = setup(true);
    adoption.adopt(session('u1', 't1'));
    adoption.adopt(session('u1', 't2'));
    adoption.adopt(session('u2', 't3'));
    adoption.end();
    expect(log).toEqual([
      'identify:u1', 'signed_in', 'token:t1', 'phase:signedIn',
      'token:t2', 'phase:signedIn',
      'reset', 'identify:u2', 'signed_in', 'token:t3', 'phase:signedIn',
      'reset', 'token:', 'phase:signedOut',
    ]);
  });

  it('never touches the credential where the work is local, and marks forgotten answers', () => {
    const { adoption, log } = setup(false, () => true);
    adoption.adopt(session('u1', 't1'));
    adoption.authenticated('ada@x.io');
    adoption.authenticated('ada@x.io', 'tok');
    expect(log.filter((l) => l.startsWith('token:'))).toEqual([]);
    expect(log).toContain('forgot');
  });

  it('does not reset an anonymous start on sign-out', () => {
    const { adoption, log } = setup(true);
    adoption.end();
    expect(log).toEqual(['token:', 'phase:signedOut']);
  });
});

describe('desktop sign-in callback', () => {
  afterEach(() => {
    delete window.mavoDesktop;
  });

  function desktopWithEvents() {
    const handlers: ((p: unknown) => void)[] = [];
    const unlisten = vi.fn();
    window.mavoDesktop = {
      invoke: async () => undefined,
      listen: (_event, handler) => {
        handlers.push(handler);
        return unlisten;
      },
    };
    return { emit: (p: unknown) => handlers.forEach((h) => h(p)), unlisten };
  }

  it.each([
    { payload: { code: 'c0de', error: null }, resolves: 'c0de' },
    { payload: { code: null, error: 'access_denied' }, rejects: 'access_denied' },
    { payload: { code: null, error: null }, rejects: 'Sign-in was cancelled' },
  ])('settles on the first event: $payload', async ({ payload, resolves, rejects }) => {
    const { emit, unlisten } = desktopWithEvents();
    const { code } = waitForOauthCode();
    emit(payload);
    emit({ code: 'second', error: null });
    if (resolves) await expect(code).resolves.toBe(resolves);
    else await expect(code).rejects.toThrow(rejects);
    expect(unlisten).toHaveBeenCalled();
  });
});
