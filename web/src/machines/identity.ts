// Which key file a pasted "-i" means, among the keys found on the machine that will use it.
import type { FoundSshKey } from '../api/types';

function rank(key: FoundSshKey, wanted: string): number {
  let r = 0;
  if (key.name !== wanted) r += 4;
  if (!key.directory.replace(/\/+$/, '').endsWith('/.ssh')) r += 2;
  return r;
}

function depth(path: string): number {
  return path.split('/').filter((p) => p !== '').length;
}

export function resolveIdentityPath(identity: string, keys: readonly FoundSshKey[]): string | undefined {
  const value = identity.trim();
  if (value === '') return undefined;
  if (value.startsWith('/')) return value;
  const wanted = value.slice(value.lastIndexOf('/') + 1);
  if (wanted === '') return undefined;
  const lower = wanted.toLowerCase();
  const candidates = keys
    .map((key, order) => ({ key, order, rank: rank(key, wanted) }))
    .filter((c) => c.key.name.toLowerCase() === lower);
  if (candidates.length === 0) return undefined;
  candidates.sort((a, b) => a.rank - b.rank || depth(a.key.path) - depth(b.key.path) || a.order - b.order);
  return candidates[0].key.path;
}

// Identity fields for the control plane: a path when absolute, a key name otherwise.
export function identityFields(identity: string | undefined): { identityFilePath?: string; identityFileName?: string } {
  if (!identity) return {};
  return identity.startsWith('/') ? { identityFilePath: identity } : { identityFileName: identity };
}
