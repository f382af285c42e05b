// Local storage for the identity provider's client, minus the provider tokens nothing reads back.

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function stripProviderTokens(value: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    return value;
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return value;
  const record = parsed as Record<string, unknown>;
  if (!('provider_token' in record) && !('provider_refresh_token' in record)) return value;
  const { provider_token: _token, provider_refresh_token: _refresh, ...rest } = record;
  return JSON.stringify(rest);
}

export function strippingStorage(backing: () => KeyValueStorage | undefined): KeyValueStorage {
  return {
    getItem: (key) => backing()?.getItem(key) ?? null,
    setItem: (key, value) => backing()?.setItem(key, stripProviderTokens(value)),
    removeItem: (key) => backing()?.removeItem(key),
  };
}
