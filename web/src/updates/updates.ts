// Update checks: the desktop updater's offer, the fallback manifest, versions and the dismissed release.
import { desktopUpdater, fetchUpdatePayload, type DownloadEvent, type NativeUpdate } from '../api/updates';
import { insideDesktop, VERSION } from '../config';
import { KEYS, readKey, writeKey } from '../state/storage';

export type { NativeUpdate } from '../api/updates';

// The interface's own version, compiled in ("0.0.0" when the build gives none).
export const APP_VERSION = VERSION;
export const UPDATE_CHECK_INTERVAL_MS = 12 * 60 * 60 * 1000;
export const NATIVE_CHECK_LIMIT_MS = 30_000;

export interface UpdateInfo {
  version: string;
  url?: string;
  notes?: string;
}

export type InstallPhase = { phase: 'downloading'; received: number; total: number | null } | { phase: 'installing' };

// Addresses are configuration: the fallback manifest, the product web site and its download page.
const env = import.meta.env as Record<string, unknown>;
const setting = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);
const siteUrl = setting(env.UI_SITE_URL)?.replace(/\/+$/, '');
export const DOWNLOAD_PAGE_URL: string | undefined = setting(env.UI_DOWNLOAD_URL) ?? (siteUrl && `${siteUrl}/download`);
export const FALLBACK_MANIFEST_URL: string | undefined =
  setting(env.UI_UPDATE_MANIFEST_URL) ?? (siteUrl && `${siteUrl}/version.json`);

function versionGroups(text: string): number[] | null {
  const m = /^v?(\d+(?:\.\d+)*)/.exec(text.trim());
  return m ? m[1].split('.').map(Number) : null;
}

export function isNewerVersion(candidate: string, current: string): boolean {
  const a = versionGroups(candidate);
  const b = versionGroups(current);
  if (!a || !b) return false;
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

export function parseUpdatePayload(payload: unknown): UpdateInfo | null {
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  const raw = typeof p.tag_name === 'string' ? p.tag_name : typeof p.version === 'string' ? p.version : null;
  if (raw === null) return null;
  const version = raw.startsWith('v') ? raw.slice(1) : raw;
  const url = typeof p.html_url === 'string' ? p.html_url : typeof p.url === 'string' ? p.url : undefined;
  const notes = typeof p.notes === 'string' ? p.notes : typeof p.body === 'string' ? p.body : undefined;
  const info: UpdateInfo = { version };
  if (url !== undefined) info.url = url;
  if (notes !== undefined) info.notes = notes;
  return info;
}

export function isUpdateDismissed(version: string): boolean {
  return readKey(KEYS.updateDismissed) === version;
}

export function dismissUpdate(version: string): void {
  writeKey(KEYS.updateDismissed, version);
}

function cachedManifest(): UpdateInfo | null {
  const raw = readKey(KEYS.updateManifest);
  if (raw === null) return null;
  try {
    return parseUpdatePayload(JSON.parse(raw));
  } catch {
    return null;
  }
}

export interface FallbackDeps {
  now: () => number;
  source: string | undefined;
  fetchPayload: (url: string) => Promise<unknown>;
  currentVersion: string;
}

const fallbackDefaults: FallbackDeps = {
  now: Date.now,
  source: FALLBACK_MANIFEST_URL,
  fetchPayload: fetchUpdatePayload,
  currentVersion: APP_VERSION,
};

export async function checkForUpdate(deps: Partial<FallbackDeps> = {}): Promise<UpdateInfo | null> {
  const d = { ...fallbackDefaults, ...deps };
  let manifest = cachedManifest();
  const checkedAt = Number(readKey(KEYS.updateCheckedAt) ?? '0');
  const now = d.now();
  if (!Number.isFinite(checkedAt) || now - checkedAt > UPDATE_CHECK_INTERVAL_MS) {
    // Stamped before asking, so a source that fails is not asked again on every page load.
    writeKey(KEYS.updateCheckedAt, String(now));
    if (d.source) {
      try {
        const fresh = parseUpdatePayload(await d.fetchPayload(d.source));
        if (fresh) {
          manifest = fresh;
          writeKey(KEYS.updateManifest, JSON.stringify(fresh));
        }
      } catch {
        // an unreachable source never degrades the application
      }
    }
  }
  if (!manifest || !isNewerVersion(manifest.version, d.currentVersion) || isUpdateDismissed(manifest.version))
    return null;
  return manifest;
}

export interface NativeDeps {
  desktop: boolean;
  check: () => Promise<NativeUpdate | null>;
  limitMs: number;
}

export async function checkNativeUpdate(deps: Partial<NativeDeps> = {}): Promise<NativeUpdate | null> {
  const d: NativeDeps = { desktop: insideDesktop, check: desktopUpdater.check, limitMs: NATIVE_CHECK_LIMIT_MS, ...deps };
  if (!d.desktop) return null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<null>((resolve) => {
    timer = setTimeout(() => resolve(null), d.limitMs);
  });
  try {
    return await Promise.race([d.check().catch(() => null), limit]);
  } finally {
    clearTimeout(timer);
  }
}

export interface InstallDeps {
  download: (onEvent: (e: DownloadEvent) => void) => Promise<void>;
  prepareForUpdate: () => Promise<unknown>;
  install: () => Promise<unknown>;
  resumeDesktop: () => Promise<unknown>;
  restart: () => Promise<unknown>;
}

// Downloads, stops the local control plane, installs and restarts. Resolves never on success (the program
// restarts); rejects with the failing step's error, with the control plane running again.
export async function installNativeUpdate(
  _update: NativeUpdate,
  onPhase: (phase: InstallPhase) => void,
  deps: InstallDeps = desktopUpdater,
): Promise<void> {
  let received = 0;
  let total: number | null = null;
  await deps.download((e) => {
    if (e.event === 'started') {
      received = 0;
      total = e.contentLength;
      onPhase({ phase: 'downloading', received, total });
    } else if (e.event === 'progress') {
      received += e.chunkLength;
      onPhase({ phase: 'downloading', received, total });
    } else {
      onPhase({ phase: 'installing' });
    }
  });
  // Only after the download, so a slow download never leaves the application without its control plane.
  await deps.prepareForUpdate();
  try {
    await deps.install();
    await deps.restart();
  } catch (caught) {
    await deps.resumeDesktop().catch(() => {});
    throw caught;
  }
}

const mb = (bytes: number) => (bytes / 1_048_576).toFixed(0);

export function nativeNoticeText(version: string, phase: InstallPhase | null, error: string | null): string {
  if (error !== null) return `Update failed: ${error}`;
  if (phase?.phase === 'installing') return `Installing v${version}…`;
  if (phase?.phase === 'downloading')
    return `Downloading v${version}… ${phase.total !== null ? `${mb(phase.received)} / ${mb(phase.total)} MB` : ''}`;
  return `Update available · v${version}`;
}

export type UpdateNotice = { kind: 'native'; update: NativeUpdate } | { kind: 'fallback'; info: UpdateInfo };

// The check the shell runs once at start.
export async function startUpdateCheck(
  native: () => Promise<NativeUpdate | null> = checkNativeUpdate,
  fallback: () => Promise<UpdateInfo | null> = checkForUpdate,
): Promise<UpdateNotice | null> {
  const update = await native();
  if (update && !isUpdateDismissed(update.version)) return { kind: 'native', update };
  const info = await fallback();
  return info ? { kind: 'fallback', info } : null;
}
