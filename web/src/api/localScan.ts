// This computer's scans through the desktop shell, for the hosted shape on the desktop.
import { invoke } from '../desktop/bridge';
import type { FoundSshKey, LocalCredentialStatus, LocalSshScan, LocalToolchainScan, SshHost, ToolReport } from './types';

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
    promise: invoke<unknown>('scan_local_toolchain').then(readToolchainScan),
  };
  cache = entry;
  entry.promise.catch(() => {
    if (cache === entry) cache = undefined;
  });
  return entry.promise;
}

export async function localSshScan(): Promise<LocalSshScan> {
  return readSshScan(await invoke<unknown>('scan_local_ssh'));
}

// The scans are text printed by another program: read them as untrusted, keep the well-formed entries and
// fail with one readable sentence when the answer as a whole is not what a scan prints.
type Fields = Record<string, unknown>;
const isObject = (v: unknown): v is Fields => typeof v === 'object' && v !== null && !Array.isArray(v);
const isString = (v: unknown): v is string => typeof v === 'string';

function parseObject(text: unknown, what: string): Fields {
  let parsed: unknown;
  try {
    parsed = isString(text) ? JSON.parse(text) : undefined;
  } catch {
    parsed = undefined;
  }
  if (!isObject(parsed)) throw new Error(`The ${what} of this computer gave an answer that could not be read.`);
  return parsed;
}

function listOf<T>(value: unknown, keep: (entry: Fields) => boolean): T[] {
  return Array.isArray(value) ? (value.filter((e) => isObject(e) && keep(e)) as T[]) : [];
}

export function readToolchainScan(text: unknown): LocalToolchainScan {
  const answer = parseObject(text, 'tool scan');
  const scan = answer.scan;
  if (!isObject(scan) || !Array.isArray(scan.tools)) throw new Error('The tool scan of this computer gave an answer that could not be read.');
  const host = isObject(scan.host) ? scan.host : {};
  return {
    scan: {
      host: { os: isString(host.os) ? host.os : '', architecture: isString(host.architecture) ? host.architecture : '' },
      tools: listOf<ToolReport>(scan.tools, (t) => isString(t.id) && isString(t.readiness)),
    },
    localCredentials: listOf<LocalCredentialStatus>(answer.localCredentials, (c) => isString(c.toolId) && typeof c.available === 'boolean'),
  };
}

export function readSshScan(text: unknown): LocalSshScan {
  const answer = parseObject(text, 'SSH scan');
  return {
    hosts: listOf<SshHost>(answer.hosts, (h) => isString(h.alias) && isString(h.hostname)),
    keys: Array.isArray(answer.keys) ? answer.keys.filter(isString) : [],
    foundKeys: listOf<FoundSshKey>(answer.foundKeys, (k) => isString(k.name) && isString(k.path)),
  };
}

export function forgetLocalScanForTests(): void {
  cache = undefined;
}
