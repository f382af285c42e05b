// The two update sources: the fallback manifest over HTTP, and the desktop shell's updater commands.
import { invoke, listen } from '../desktop/bridge';

export async function fetchUpdatePayload(url: string): Promise<unknown> {
  const response = await fetch(url, {
    cache: 'no-store',
    headers: { accept: 'application/vnd.github+json, application/json' },
  });
  if (!response.ok) throw new Error(`The update manifest answered ${response.status}.`);
  return response.json();
}

// What the shell's updater offers: a release newer than the running program.
export interface NativeUpdate {
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
}

export type DownloadEvent =
  | { event: 'started'; contentLength: number | null }
  | { event: 'progress'; chunkLength: number }
  | { event: 'finished' };

type Fields = Record<string, unknown>;
const isObject = (v: unknown): v is Fields => typeof v === 'object' && v !== null && !Array.isArray(v);
const optText = (v: unknown) => (typeof v === 'string' ? v : undefined);

export function readNativeUpdate(answer: unknown): NativeUpdate | null {
  if (!isObject(answer) || typeof answer.version !== 'string' || answer.version === '') return null;
  return {
    version: answer.version,
    currentVersion: optText(answer.currentVersion) ?? '',
    date: optText(answer.date),
    body: optText(answer.body),
  };
}

export function readDownloadEvent(payload: unknown): DownloadEvent | null {
  if (!isObject(payload)) return null;
  const count = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v >= 0;
  if (payload.event === 'started')
    return { event: 'started', contentLength: count(payload.contentLength) ? (payload.contentLength as number) : null };
  if (payload.event === 'progress' && count(payload.chunkLength))
    return { event: 'progress', chunkLength: payload.chunkLength as number };
  if (payload.event === 'finished') return { event: 'finished' };
  return null;
}

export const desktopUpdater = {
  check: async (): Promise<NativeUpdate | null> => readNativeUpdate(await invoke<unknown>('updater_check')),
  // The shell reports progress as events while the download command runs.
  download: async (onEvent: (e: DownloadEvent) => void): Promise<void> => {
    const stop = listen('updater-progress', (payload) => {
      const e = readDownloadEvent(payload);
      if (e) onEvent(e);
    });
    try {
      await invoke<unknown>('updater_download');
    } finally {
      stop();
    }
  },
  install: () => invoke<void>('updater_install'),
  prepareForUpdate: () => invoke<void>('prepare_for_update'),
  resumeDesktop: () => invoke<unknown>('resume_desktop'),
  restart: () => invoke<void>('process_restart'),
};
