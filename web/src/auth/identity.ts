// The identity provider's client, created on first use so builds without sign-in never load it.
import type { Provider, Session as ProviderSession, SupabaseClient } from '@supabase/supabase-js';
import { requiresSignIn, settings } from '../config';
import { invoke, isDesktop, listen } from '../desktop/bridge';
import { strippingStorage } from './storageAdapter';

export interface IdentitySession {
  access_token: string;
  user: { id: string; email?: string };
}

export type ProviderId = 'google' | 'github';
export const PROVIDERS: { id: ProviderId; label: string; scopes?: string }[] = [
  { id: 'google', label: 'Google' },
  { id: 'github', label: 'GitHub', scopes: 'read:user user:email' },
];

export const identityConfigured = Boolean(settings.supabaseUrl && settings.supabasePublishableKey);

let clientPromise: Promise<SupabaseClient> | undefined;

function client(): Promise<SupabaseClient> {
  // Written against the raw setting so a build without sign-in drops the provider's client entirely.
  if (import.meta.env.UI_AUTH_MODE !== 'supabase') return Promise.reject(new Error('Sign-in is not part of this build.'));
  clientPromise ??= import('@supabase/supabase-js').then(({ createClient }) =>
    createClient(settings.supabaseUrl!, settings.supabasePublishableKey!, {
      auth: {
        flowType: 'pkce',
        persistSession: true,
        autoRefreshToken: true,
        detectSessionInUrl: true,
        storage: strippingStorage(() => window.localStorage),
      },
    }),
  );
  return clientPromise;
}

function toSession(session: ProviderSession | null | undefined): IdentitySession | null {
  if (!session) return null;
  return { access_token: session.access_token, user: { id: session.user.id, email: session.user.email ?? undefined } };
}

export async function currentSession(): Promise<IdentitySession | null> {
  if (!requiresSignIn || !identityConfigured) return null;
  const { data, error } = await (await client()).auth.getSession();
  if (error) throw new Error(error.message);
  return toSession(data.session);
}

export async function signInWithPassword(email: string, password: string): Promise<IdentitySession | null> {
  const { data, error } = await (await client()).auth.signInWithPassword({ email, password });
  if (error) throw new Error(error.message);
  return toSession(data.session);
}

export async function signUpWithPassword(email: string, password: string): Promise<IdentitySession | null> {
  const { data, error } = await (await client()).auth.signUp({ email, password });
  if (error) throw new Error(error.message);
  return toSession(data.session);
}

// Waits for the one "oauth-callback" of a desktop sign-in.
export function waitForOauthCode(): { code: Promise<string>; cancel: () => void } {
  let stop: () => void = () => {};
  const code = new Promise<string>((resolve, reject) => {
    let settled = false;
    stop = listen('oauth-callback', (payload) => {
      if (settled) return;
      settled = true;
      stop();
      const { code: got, error } = (payload ?? {}) as { code?: string | null; error?: string | null };
      if (got) resolve(got);
      else reject(new Error(error || 'Sign-in was cancelled'));
    });
  });
  return { code, cancel: () => stop() };
}

export async function signInWithProvider(provider: ProviderId, returnAddress: string): Promise<IdentitySession | null> {
  const scopes = PROVIDERS.find((p) => p.id === provider)?.scopes;
  const auth = (await client()).auth;
  if (!isDesktop()) {
    const { error } = await auth.signInWithOAuth({ provider: provider as Provider, options: { redirectTo: returnAddress, scopes } });
    if (error) throw new Error(error.message);
    return null;
  }
  // Loopback flow for native apps: the embedded web view can neither receive the redirect nor sign in to Google.
  const port = await invoke<number>('start_oauth_listener');
  const wait = waitForOauthCode();
  wait.code.catch(() => {});
  try {
    const { data, error } = await auth.signInWithOAuth({
      provider: provider as Provider,
      options: { redirectTo: `http://127.0.0.1:${port}`, skipBrowserRedirect: true, scopes },
    });
    if (error) throw new Error(error.message);
    if (!data?.url) throw new Error('Supabase did not return an authorization URL');
    await invoke('open_external', { url: data.url });
  } catch (caught) {
    wait.cancel();
    throw caught;
  }
  const code = await wait.code;
  const { data, error } = await auth.exchangeCodeForSession(code);
  if (error) throw new Error(error.message);
  return toSession(data.session);
}

export async function signOut(): Promise<void> {
  if (!requiresSignIn || !identityConfigured) return;
  const { error } = await (await client()).auth.signOut();
  if (error) throw new Error(error.message);
}

export function onSessionChange(callback: (session: IdentitySession | null, event: string) => void): () => void {
  if (!requiresSignIn || !identityConfigured) return () => {};
  let unsubscribe: (() => void) | undefined;
  let stopped = false;
  void client().then((c) => {
    if (stopped) return;
    const { data } = c.auth.onAuthStateChange((event, session) => callback(toSession(session), event));
    unsubscribe = () => data.subscription.unsubscribe();
  });
  return () => {
    stopped = true;
    unsubscribe?.();
  };
}
