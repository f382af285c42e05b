// This computer's scans through the desktop shell, for the hosted shape on the desktop.
import { invoke } from '../desktop/bridge';
import type { LocalSshScan, LocalToolchainScan } from './types';

export const LOCAL_SCAN_TTL_MS = 60_000;

interface CacheEntry {
  promise: Promise<LocalToolchainScan>;
  startedAt: number;
}

// Shared by the settings page and the workspace so they do not each pay for a multi-second probe.
let cache: CacheEntry | undefined;

export function localToolchainScan(refresh: boolean, now: () => number = Date.now): Promise<LocalToolchainScan> {
  if (!refresh && cache && now() - cache.startedAt < LOCAL_SCAN_TTL_MS) return cache.promise;
  const entry: CacheEntry = {
    startedAt: now(),
    promise: invoke<string>('scan_local_toolchain').then((text) => JSON.parse(text) as LocalToolchainScan),
  };
  cache = entry;
  entry.promise.catch(() => {
    if (cache === entry) cache = undefined;
  });
  return entry.promise;
}

export async function localSshScan(): Promise<LocalSshScan> {
  const text = await invoke<string>('scan_local_ssh');
  return JSON.parse(text) as LocalSshScan;
}

export function forgetLocalScanForTests(): void {
  cache = undefined;
}
