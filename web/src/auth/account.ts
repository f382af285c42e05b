// Ties the setup answers stored on this computer to the account that gave them.
import { KEYS, PERSONAL_KEYS, readKey, removeKey, writeKey } from '../state/storage';

// Read once at page load: sign-in rewrites the stored e-mail before the session arrives, which would make
// every switch of account look like a return.
let emailAtStart: string = readKey(KEYS.profileEmail) ?? '';

export function rememberEmailAtStartForTests(value: string): void {
  emailAtStart = value;
}

// Answers whether another person's answers were forgotten.
export function claimAccount(accountId: string, email?: string): boolean {
  const recorded = readKey(KEYS.accountId);
  const someoneElse = recorded
    ? recorded !== accountId
    : emailAtStart !== '' && emailAtStart !== (email ?? '');
  writeKey(KEYS.accountId, accountId);
  if (email) writeKey(KEYS.profileEmail, email);
  if (!someoneElse) return false;
  for (const key of PERSONAL_KEYS) removeKey(key);
  return true;
}
