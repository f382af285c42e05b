// The sign-in screen: providers, e-mail and password, and the build stamp under the plate.
import { useState, type FormEvent } from 'react';
import { errorText } from '../api/errors';
import { insideDesktop, PRODUCT_NAME, VERSION, worksLocally } from '../config';
import { KEYS, readKey } from '../state/storage';
import { identityConfigured, PROVIDERS, signInWithPassword, signInWithProvider, signUpWithPassword, type ProviderId } from './identity';

export interface SignInProps {
  // The profile is the account's e-mail (or the provider's id where nothing else names it).
  onAuthenticated: (profile: string, accessToken?: string) => void;
}

export function buildStamp(): string {
  return [`${PRODUCT_NAME} v${VERSION}`, insideDesktop ? 'desktop' : 'web', worksLocally ? 'local' : 'hosted'].join(' · ');
}

export function SignInScreen({ onAuthenticated }: SignInProps) {
  const [mode, setMode] = useState<'signIn' | 'signUp'>('signIn');
  const [email, setEmail] = useState(() => readKey(KEYS.profileEmail) ?? '');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const signingUp = mode === 'signUp';

  const attempt = async (work: () => Promise<void>) => {
    setBusy(true);
    setError('');
    setNotice('');
    try {
      await work();
    } catch (caught) {
      setError(errorText(caught));
    } finally {
      setBusy(false);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const typed = email.trim();
    if (!identityConfigured) {
      onAuthenticated(typed);
      return;
    }
    void attempt(async () => {
      const session = signingUp ? await signUpWithPassword(typed, password) : await signInWithPassword(typed, password);
      if (!session) {
        if (signingUp) setNotice(`Check ${typed} for a confirmation link.`);
        return;
      }
      onAuthenticated(session.user.email ?? typed, session.access_token);
    });
  };

  const withProvider = (provider: ProviderId) => {
    if (!identityConfigured) {
      onAuthenticated(provider);
      return;
    }
    void attempt(async () => {
      const session = await signInWithProvider(provider, window.location.origin);
      if (session) onAuthenticated(session.user.email ?? provider, session.access_token);
    });
  };

  return (
    <div className="screen">
      <div className="plate signin">
        <div className="product">{PRODUCT_NAME}</div>
        <h1>{signingUp ? 'Create account' : 'Sign in'}</h1>
        <div className="providers">
          {PROVIDERS.map((p) => (
            <button key={p.id} type="button" disabled={busy} onClick={() => withProvider(p.id)}>
              {signingUp ? 'Sign up with ' : 'Continue with '}
              {p.label}
            </button>
          ))}
        </div>
        <div className="divider">or</div>
        <form onSubmit={submit}>
          <label>
            Email
            <input
              type="email"
              required
              value={email}
              placeholder="you@example.com"
              autoComplete="email"
              onChange={(e) => setEmail(e.target.value)}
            />
          </label>
          <label>
            Password
            <input
              type="password"
              required
              minLength={8}
              value={password}
              placeholder="Enter your password"
              autoComplete={signingUp ? 'new-password' : 'current-password'}
              onChange={(e) => setPassword(e.target.value)}
            />
          </label>
          {error && <p className="error-line" role="alert">{error}</p>}
          {notice && <p className="notice-line">{notice}</p>}
          <button type="submit" className="primary" disabled={busy}>
            {busy ? 'Working…' : signingUp ? 'Create account' : 'Sign in'}
          </button>
        </form>
        <p className="switch">
          {signingUp ? 'Already have an account?' : `New to ${PRODUCT_NAME}?`}{' '}
          <button type="button" className="link" disabled={busy} onClick={() => setMode(signingUp ? 'signIn' : 'signUp')}>
            {signingUp ? 'Sign in' : 'Create an account'}
          </button>
        </p>
        <p className="muted small">By continuing you agree to the terms and privacy policy.</p>
      </div>
      <p className="stamp-line">{buildStamp()}</p>
    </div>
  );
}
