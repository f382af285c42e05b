// Open folders of the editor: the stored list on the machine, the typed path rule, the first-opening choice.
import type { HostMetadata } from '../api/types';

export const ABSOLUTE_PATH_ERROR = 'Enter an absolute path, for example /home/dev/app';

// Absent (never configured) is null; anything that is not a list of texts reads as absent.
export function storedRoots(metadata: HostMetadata): string[] | null {
  const roots = metadata.editorRoots as unknown;
  if (!Array.isArray(roots)) return null;
  return roots.filter((r): r is string => typeof r === 'string' && r.startsWith('/'));
}

export function folderFromInput(text: string): { path: string } | { error: string } {
  const trimmed = text.trim();
  const path = trimmed.replace(/\/+$/, '') || (trimmed.startsWith('/') ? '/' : '');
  if (!path.startsWith('/')) return { error: ABSOLUTE_PATH_ERROR };
  return { path };
}

export function lastSegment(path: string): string {
  const bare = path.replace(/\/+$/, '');
  const i = bare.lastIndexOf('/');
  const name = i >= 0 ? bare.slice(i + 1) : bare;
  return name || path;
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string' && v !== '') : []);

// The folder opened by itself on first opening: the first repository, else the home directory.
export function firstFolder(metadata: HostMetadata): string | null {
  const repos = texts(metadata.repositories);
  if (repos.length > 0) return repos[0];
  return typeof metadata.homeDirectory === 'string' && metadata.homeDirectory ? metadata.homeDirectory : null;
}

export interface DetectedFolder {
  path: string;
  label: string;
}

export function detectedFolders(metadata: HostMetadata, open: string[]): DetectedFolder[] {
  const found: DetectedFolder[] = texts(metadata.repositories).map((path) => ({ path, label: lastSegment(path) }));
  const home = metadata.homeDirectory;
  // "Home", not the folder's own name: that is usually the login name and reads like an account picker.
  if (typeof home === 'string' && home) found.push({ path: home, label: 'Home' });
  const seen = new Set(open);
  return found.filter((f) => (seen.has(f.path) ? false : (seen.add(f.path), true)));
}

export function folderPlaceholder(metadata: HostMetadata): string {
  const home = metadata.homeDirectory;
  return typeof home === 'string' && home ? `${home.replace(/\/+$/, '')}/app` : '/home/dev/app';
}
