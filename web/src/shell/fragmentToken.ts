// A control token handed over in the address fragment: adopted, kept for this tab only, and removed from
// the address bar so it is neither bookmarked nor shown. The served assets never carry a live token.
const SESSION_KEY = 'mavo.controlToken';

export function adoptFragmentToken(
  location: { hash: string; pathname: string; search: string },
  session: Pick<Storage, 'getItem' | 'setItem'> | undefined,
  replaceUrl: (url: string) => void,
): string | null {
  const params = new URLSearchParams(location.hash.replace(/^#/, ''));
  const fromFragment = params.get('token');
  if (fromFragment) {
    try {
      session?.setItem(SESSION_KEY, fromFragment);
    } catch {
      // still usable for this page
    }
    params.delete('token');
    const rest = params.toString();
    replaceUrl(`${location.pathname}${location.search}${rest ? `#${rest}` : ''}`);
    return fromFragment;
  }
  try {
    return session?.getItem(SESSION_KEY) ?? null;
  } catch {
    return null;
  }
}

// What a person pastes to get in: the whole link the control plane printed, only its fragment, or the bare
// token. Answers the token, or null when the text holds none.
export function tokenFromPaste(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const hash = trimmed.indexOf('#');
  if (hash >= 0) return new URLSearchParams(trimmed.slice(hash + 1)).get('token') || null;
  if (/\s|[/?=&]/.test(trimmed)) return null;
  return trimmed;
}

// Keeps a pasted token for this tab, as a handed-over one is kept.
export function keepToken(token: string, session: Pick<Storage, 'setItem'> | undefined): void {
  try {
    session?.setItem(SESSION_KEY, token);
  } catch {
    // still usable for this page
  }
}

// Drops a refused token for this tab: a reload must not bring it back.
export function forgetToken(session: Pick<Storage, 'removeItem'> | undefined): void {
  try {
    session?.removeItem(SESSION_KEY);
  } catch {
    // nothing kept
  }
}
