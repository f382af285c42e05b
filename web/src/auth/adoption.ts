// One path for every signed-in session (restore, fresh sign-in, hourly refresh, browser return), so that a
// sign-in by another account is caught in one place.
import type { IdentitySession } from './identity';

export type AuthPhase = 'checking' | 'signedIn' | 'signedOut';

export interface AdoptionDeps {
  hosted: boolean;
  identify(accountId: string, email?: string): void;
  resetIdentity(): void;
  signedInEvent(): void;
  setToken(token: string): void;
  claimAccount(accountId: string, email?: string): boolean;
  forgotAnswers(): void;
  setPhase(phase: AuthPhase): void;
}

export class SessionAdoption {
  // The account last identified to analytics; memory only.
  private identified: string | undefined;
  decided = false;

  constructor(private readonly deps: AdoptionDeps) {}

  adopt(session: IdentitySession): void {
    this.decided = true;
    const { id, email } = session.user;
    if (this.identified !== id) {
      if (this.identified !== undefined) this.deps.resetIdentity();
      this.deps.identify(id, email);
      this.identified = id;
      this.deps.signedInEvent();
    }
    // Where the work is local the session is identity only: the local control plane knows the bootstrap token.
    if (this.deps.hosted) this.deps.setToken(session.access_token);
    if (this.deps.claimAccount(id, email)) this.deps.forgotAnswers();
    this.deps.setPhase('signedIn');
  }

  end(): void {
    this.decided = true;
    if (this.identified !== undefined) this.deps.resetIdentity();
    this.identified = undefined;
    if (this.deps.hosted) this.deps.setToken('');
    this.deps.setPhase('signedOut');
  }

  // The sign-in screen's callback.
  authenticated(identity: string, accessToken?: string): void {
    if (accessToken === undefined) {
      // The identity provider is not configured: the typed e-mail or the provider id stands in.
      if (this.deps.claimAccount(identity, identity)) this.deps.forgotAnswers();
      this.deps.setPhase('signedIn');
      return;
    }
    if (this.deps.hosted) this.deps.setToken(accessToken);
    this.deps.setPhase('signedIn');
  }
}
