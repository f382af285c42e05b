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
