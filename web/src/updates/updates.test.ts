import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { DownloadEvent } from '../api/updates';
import { readDownloadEvent, readNativeUpdate } from '../api/updates';
import {
  checkForUpdate,
  checkNativeUpdate,
  dismissUpdate,
  installNativeUpdate,
  isNewerVersion,
  isUpdateDismissed,
  nativeNoticeText,
  parseUpdatePayload,
  startUpdateCheck,
  UPDATE_CHECK_INTERVAL_MS,
  type InstallPhase,
} from './updates';

const HOUR = 60 * 60 * 1000;

describe('versions', () => {
  it.each([
    ['v0.3.0', '0.2.5', true],
    ['0.2.5', '0.2.5', false],
    ['0.2.10', '0.2.9', true],
    ['0.3', '0.3.0', false],
    ['1.0.0-beta', '1.0.0', false],
    ['1.0.1-rc1', '1.0.0', true],
    ['0.2.4', '0.2.5', false],
    ['  v1 ', '0.9.9', true],
    ['latest', '0.1.0', false],
    ['1.0.0', 'unknown', false],
  ])('%s against %s is newer: %s', (candidate, current, newer) => {
    expect(isNewerVersion(candidate, current)).toBe(newer);
  });
});

describe('the fallback manifest payload', () => {
  it.each([
    ['a release record', { tag_name: 'v0.3.0', html_url: 'https://r/0.3.0', version: '9', url: 'x' }, { version: '0.3.0', url: 'https://r/0.3.0' }],
    ['a plain manifest', { version: '0.4.1', url: 'https://d/', notes: 'Fixes' }, { version: '0.4.1', url: 'https://d/', notes: 'Fixes' }],
    ['only one "v" removed', { version: 'vv1' }, { version: 'v1' }],
    ['a tag that is not text falls back to version', { tag_name: 5, version: '1.2.0' }, { version: '1.2.0' }],
    ['no version', { url: 'https://d/' }, null],
    ['an array', ['0.3.0'], null],
    ['text', '0.3.0', null],
    ['null', null, null],
  ])('%s', (_name, payload, want) => {
    expect(parseUpdatePayload(payload)).toEqual(want);
  });
});

describe('checkForUpdate', () => {
  beforeEach(() => localStorage.clear());
  const now = 1_000 * UPDATE_CHECK_INTERVAL_MS;

  it('fetches once it is due, stores the manifest and the attempt, and offers a newer release', async () => {
    const fetchPayload = vi.fn(async () => ({ tag_name: 'v0.3.0', html_url: 'https://r/' }));
    const info = await checkForUpdate({ now: () => now, source: 'https://site/version.json', fetchPayload, currentVersion: '0.2.5' });
    expect(info).toEqual({ version: '0.3.0', url: 'https://r/' });
    expect(fetchPayload).toHaveBeenCalledWith('https://site/version.json');
    expect(localStorage.getItem('mavo.updateCheckedAt')).toBe(String(now));
    expect(JSON.parse(localStorage.getItem('mavo.updateManifest')!)).toEqual({ version: '0.3.0', url: 'https://r/' });
  });

  it('answers from the cache without a request 11 hours after the last attempt', async () => {
    localStorage.setItem('mavo.updateCheckedAt', String(now - 11 * HOUR));
    localStorage.setItem('mavo.updateManifest', JSON.stringify({ version: '0.3.0' }));
    const fetchPayload = vi.fn();
    expect(await checkForUpdate({ now: () => now, source: 's', fetchPayload, currentVersion: '0.2.5' })).toEqual({ version: '0.3.0' });
    expect(fetchPayload).not.toHaveBeenCalled();
  });

  it('stamps a failed attempt so the next load within 12 hours asks nobody', async () => {
    const failing = vi.fn(async () => {
      throw new Error('offline');
    });
    expect(await checkForUpdate({ now: () => now, source: 's', fetchPayload: failing, currentVersion: '0.2.5' })).toBeNull();
    expect(localStorage.getItem('mavo.updateCheckedAt')).toBe(String(now));
    await checkForUpdate({ now: () => now + HOUR, source: 's', fetchPayload: failing, currentVersion: '0.2.5' });
    expect(failing).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['not newer', { version: '0.2.5' }, null],
    ['dismissed', { version: '0.3.0' }, 'dismissed'],
    ['unreadable cache', '{nope', null],
  ])('stays silent when the manifest is %s', async (_name, cached, mode) => {
    localStorage.setItem('mavo.updateCheckedAt', String(now));
    localStorage.setItem('mavo.updateManifest', typeof cached === 'string' ? cached : JSON.stringify(cached));
    if (mode === 'dismissed') dismissUpdate('0.3.0');
    expect(await checkForUpdate({ now: () => now, source: 's', fetchPayload: vi.fn(), currentVersion: '0.2.5' })).toBeNull();
  });

  it('shows a newer version again after one was dismissed', async () => {
    dismissUpdate('0.3.0');
    expect(isUpdateDismissed('0.3.0')).toBe(true);
    const info = await checkForUpdate({ now: () => now, source: 's', fetchPayload: async () => ({ version: '0.3.1' }), currentVersion: '0.2.5' });
    expect(info?.version).toBe('0.3.1');
  });
});

describe('checkNativeUpdate and the start-up check', () => {
  beforeEach(() => localStorage.clear());
  const update = { version: '0.3.0', currentVersion: '0.2.5' };

  it('answers null outside the desktop, on failure and after the time limit', async () => {
    expect(await checkNativeUpdate({ desktop: false, check: async () => update })).toBeNull();
    expect(await checkNativeUpdate({ desktop: true, check: async () => Promise.reject(new Error('no endpoint')) })).toBeNull();
    expect(await checkNativeUpdate({ desktop: true, check: () => new Promise(() => {}), limitMs: 10 })).toBeNull();
    expect(await checkNativeUpdate({ desktop: true, check: async () => update })).toEqual(update);
  });

  it('runs the fallback check in place of a dismissed native update', async () => {
    const fallback = vi.fn(async () => ({ version: '0.3.0', url: 'https://d/' }));
    expect(await startUpdateCheck(async () => update, fallback)).toEqual({ kind: 'native', update });
    expect(fallback).not.toHaveBeenCalled();
    dismissUpdate('0.3.0');
    expect(await startUpdateCheck(async () => update, fallback)).toEqual({ kind: 'fallback', info: { version: '0.3.0', url: 'https://d/' } });
    expect(await startUpdateCheck(async () => null, async () => null)).toBeNull();
  });

  it('reads the shell answers as untrusted', () => {
    expect(readNativeUpdate({ version: '0.3.0', currentVersion: '0.2.5', body: 3 })).toEqual({ ...update, date: undefined, body: undefined });
    expect(readNativeUpdate({ version: 3 })).toBeNull();
    expect(readNativeUpdate(null)).toBeNull();
    expect(readDownloadEvent({ event: 'started', contentLength: null })).toEqual({ event: 'started', contentLength: null });
    expect(readDownloadEvent({ event: 'progress', chunkLength: -1 })).toBeNull();
    expect(readDownloadEvent({ event: 'other' })).toBeNull();
  });
});

describe('installNativeUpdate', () => {
  const update = { version: '0.3.0', currentVersion: '0.2.5' };
  function steps(fail: { download?: boolean; install?: boolean; resume?: boolean; restart?: boolean } = {}) {
    const order: string[] = [];
    const step = (name: string, fails?: boolean) => async () => {
      order.push(name);
      if (fails) throw new Error(`${name} broke`);
    };
    return {
      order,
      deps: {
        download: async (onEvent: (e: DownloadEvent) => void) => {
          order.push('download');
          onEvent({ event: 'started', contentLength: 3 * 1_048_576 });
          onEvent({ event: 'progress', chunkLength: 1_048_576 });
          onEvent({ event: 'progress', chunkLength: 2 * 1_048_576 });
          if (fail.download) throw new Error('download broke');
          onEvent({ event: 'finished' });
        },
        prepareForUpdate: step('prepare_for_update'),
        install: step('install', fail.install),
        resumeDesktop: step('resume_desktop', fail.resume),
        restart: step('restart', fail.restart),
      },
    };
  }

  it('reports phases and stops the control plane only after the download', async () => {
    const { order, deps } = steps();
    const phases: InstallPhase[] = [];
    await installNativeUpdate(update, (p) => phases.push(p), deps);
    expect(order).toEqual(['download', 'prepare_for_update', 'install', 'restart']);
    expect(phases).toEqual([
      { phase: 'downloading', received: 0, total: 3 * 1_048_576 },
      { phase: 'downloading', received: 1_048_576, total: 3 * 1_048_576 },
      { phase: 'downloading', received: 3 * 1_048_576, total: 3 * 1_048_576 },
      { phase: 'installing' },
    ]);
  });

  it('leaves the control plane alone when the download fails', async () => {
    const { order, deps } = steps({ download: true });
    await expect(installNativeUpdate(update, () => {}, deps)).rejects.toThrow('download broke');
    expect(order).toEqual(['download']);
  });

  it.each([
    ['install', { install: true }, ['download', 'prepare_for_update', 'install', 'resume_desktop']],
    ['install, and the resume fails too', { install: true, resume: true }, ['download', 'prepare_for_update', 'install', 'resume_desktop']],
    ['restart', { restart: true }, ['download', 'prepare_for_update', 'install', 'restart', 'resume_desktop']],
  ])('resumes the control plane when the %s fails and rejects with its error', async (name, fail, want) => {
    const { order, deps } = steps(fail);
    await expect(installNativeUpdate(update, () => {}, deps)).rejects.toThrow(`${name.split(',')[0]} broke`);
    expect(order).toEqual(want);
  });
});

describe('the native notice text', () => {
  it.each([
    [null, null, 'Update available · v0.3.0'],
    [{ phase: 'downloading', received: 0, total: null }, null, 'Downloading v0.3.0… '],
    [{ phase: 'downloading', received: 5 * 1_048_576, total: 12 * 1_048_576 }, null, 'Downloading v0.3.0… 5 / 12 MB'],
    [{ phase: 'installing' }, null, 'Installing v0.3.0…'],
    [null, 'update refused: signature: the file does not match its signature', 'Update failed: update refused: signature: the file does not match its signature'],
  ] as [InstallPhase | null, string | null, string][])('%j %s', (phase, error, want) => {
    expect(nativeNoticeText('0.3.0', phase, error)).toBe(want);
  });
});
