import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';
import type { GithubStatus } from '../api/types';
import { afterStatusRead, initialConnection } from '../github/connection';
import { KEYS, readKey, writeKey } from '../state/storage';
import { OFFERED_AGENTS } from '../workspace/agents';
import { canSaveName, makeDefault, runnerCountText, scanPlace, switchAgent } from './rules';
import { SettingsPage, type SettingsApi } from './SettingsPage';

const unavailable = () => Promise.reject(new ApiError('No GitHub here.', 'github_unavailable', 501));
const scan = {
  host: { os: 'linux', architecture: 'x86_64' },
  tools: [
    { id: 'claude', displayName: 'Claude Code', readiness: 'ready', version: '2.0.1', auth: { authenticated: true, method: 'OAuth' } },
    { id: 'codex', displayName: 'Codex', readiness: 'needs_auth', auth: { authenticated: false } },
  ],
};

function stubApi(over: Partial<Record<keyof SettingsApi, unknown>> = {}) {
  return {
    toolchain: vi.fn(async () => ({ scan })),
    githubStatus: vi.fn(unavailable),
    githubDevice: vi.fn(async () => ({})),
    githubDisconnect: vi.fn(async () => ({ connected: false, login: '', stale: false })),
    diagnostics: vi.fn(async () => ({ runners: 1, ok: true })),
    ...over,
  } as unknown as SettingsApi & Record<keyof SettingsApi, ReturnType<typeof vi.fn>>;
}

const isDisabled = (el: HTMLElement) => (el as HTMLButtonElement).disabled;

const noAnalytics = { enabled: false, optedOut: () => false, setOptOut: vi.fn(), capture: vi.fn() };

function page(api: SettingsApi, extra: Partial<Parameters<typeof SettingsPage>[0]> = {}) {
  return render(
    <SettingsPage
      runners={[]}
      profileName="Ada Lovelace"
      onSaveName={vi.fn()}
      vmsEnabled={false}
      api={api}
      analytics={noAnalytics}
      desktop={false}
      githubEnabled={false}
      {...extra}
    />,
  );
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
beforeEach(() => localStorage.clear());

describe('settings rules', () => {
  it('saves a name only when the trimmed text is new and not empty', () => {
    const cases: [string, string, boolean][] = [
      ['   ', 'Ada', false],
      ['  Ada  ', 'Ada', false],
      ['Grace', 'Ada', true],
      [' Grace ', '', true],
    ];
    for (const [typed, current, want] of cases) expect(canSaveName(typed, current), `${typed}|${current}`).toBe(want);
  });

  it('keeps at least one agent, appends on enabling and moves the default to the front', () => {
    expect(switchAgent(['codex'], 'codex', false)).toEqual(['codex']);
    expect(switchAgent(['codex', 'claude'], 'codex', false)).toEqual(['claude']);
    expect(switchAgent(['codex'], 'gemini', true)).toEqual(['codex', 'gemini']);
    expect(makeDefault(['codex', 'claude', 'gemini'], 'gemini')).toEqual(['gemini', 'codex', 'claude']);
    expect(makeDefault(['codex'], 'gemini')).toEqual(['codex']);
  });

  it('says where the scan ran and how many runners there are', () => {
    expect(scanPlace(null, true)).toBe('Not scanned yet');
    expect(scanPlace(scan as never, true)).toBe('linux · x86_64');
    expect(scanPlace(scan as never, false)).toBe('Mavo server · linux · x86_64');
    expect(runnerCountText(1)).toBe('1 runner active');
    expect(runnerCountText(0)).toBe('0 runners active');
  });

  it('forgets the GitHub status only on a 501', () => {
    const known: GithubStatus = { connected: false, login: '', stale: false, device: { state: 'pending', userCode: 'AB-12', verificationUri: 'https://g/x' } };
    const start = afterStatusRead(initialConnection(true), { ok: true, status: known });
    const failed = afterStatusRead(start, { ok: false, error: new ApiError('GitHub is slow.', 'github_unreachable', 502) });
    expect(failed.status).toBe(known);
    expect(failed.error).toBe('GitHub is slow.');
    expect(afterStatusRead(failed, { ok: true, status: known }).error).toBe('');
    const gone = afterStatusRead(failed, { ok: false, error: new ApiError('x', 'github_unavailable', 501) });
    expect(gone).toMatchObject({ status: null, unavailable: true, loading: false });
    expect(initialConnection(false)).toMatchObject({ unavailable: true, loading: false });
  });
});

describe('settings page', () => {
  it('with repository access switched off shows no GitHub row and asks nothing of GitHub', async () => {
    const api = stubApi({ githubStatus: vi.fn(async () => ({ connected: true, login: 'octo', stale: false })) });
    page(api);
    await screen.findByText('linux · x86_64'.replace(/^/, 'Mavo server · '));
    expect(screen.queryByRole('region', { name: 'GitHub' })).toBeNull();
    expect(api.githubStatus).not.toHaveBeenCalled();
  });

  it('lists agents with readiness, keeps the only enabled one on, and stores a new default first', async () => {
    writeKey(KEYS.enabledAgents, JSON.stringify(['codex']));
    page(stubApi());
    await screen.findByText('Mavo server · linux · x86_64');
    const only = screen.getByRole('switch', { name: 'Disable OpenAI Codex CLI' });
    expect(isDisabled(only)).toBe(true);
    expect(only.getAttribute('title')).toBe('Keep at least one agent enabled');
    expect(screen.getByText('not signed in')).toBeTruthy();
    expect(screen.getByText('No credentials found')).toBeTruthy();
    expect(screen.getByText('Claude Code').getAttribute('title')).toBe('Signed in with OAuth');

    fireEvent.click(screen.getByRole('switch', { name: 'Enable Claude Code' }));
    fireEvent.click(screen.getByRole('button', { name: 'Set as default' }));
    expect(JSON.parse(readKey(KEYS.enabledAgents)!)).toEqual(['claude', 'codex']);
    expect(screen.getAllByRole('switch', { name: /^(Enable|Disable) / })).toHaveLength(OFFERED_AGENTS.length);
  });

  it('a failed scan reads as not scanned with every agent not installed', async () => {
    page(stubApi({ toolchain: vi.fn(async () => Promise.reject(new Error('probe failed'))) }));
    await waitFor(() => expect(screen.getAllByText('not installed')).toHaveLength(OFFERED_AGENTS.length));
    expect(screen.getByText('Not scanned yet')).toBeTruthy();
  });

  it('keeps the name Save off for spaces and the current name, and stores the choice of persistence', async () => {
    const onSaveName = vi.fn();
    page(stubApi(), { onSaveName });
    const field = screen.getByRole('textbox', { name: 'Your name' });
    const save = screen.getByRole('button', { name: 'Save' });
    fireEvent.change(field, { target: { value: '   ' } });
    expect(isDisabled(save)).toBe(true);
    fireEvent.change(field, { target: { value: ' Ada Lovelace ' } });
    expect(isDisabled(save)).toBe(true);
    fireEvent.change(field, { target: { value: 'Grace Hopper' } });
    fireEvent.click(save);
    expect(onSaveName).toHaveBeenCalledWith('Grace Hopper');
    fireEvent.click(screen.getByRole('radio', { name: 'Mavo helper only' }));
    expect(readKey(KEYS.tmuxSessions)).toBe('off');
  });

  it('keeps the device code through a failed poll and clears the error on the next good one', async () => {
    vi.useFakeTimers();
    const pending: GithubStatus = {
      connected: false, login: '', stale: false,
      device: { state: 'pending', userCode: 'WDJB-MJHT', verificationUri: 'https://github.example/login/device' },
    };
    const githubStatus = vi
      .fn()
      .mockResolvedValueOnce({ connected: false, login: '', stale: false })
      .mockResolvedValueOnce(pending)
      .mockRejectedValueOnce(new ApiError('GitHub could not be reached.', 'github_unreachable', 502))
      .mockResolvedValueOnce(pending)
      .mockResolvedValue({ connected: true, login: 'octo', stale: false });
    const api = stubApi({ githubStatus });
    page(api, { githubEnabled: true });
    const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
    await flush();
    expect(screen.getByText('Not connected')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Connect GitHub/ }));
    await flush();
    expect(api.githubDevice).toHaveBeenCalledTimes(1);
    expect(screen.getByText('WDJB-MJHT')).toBeTruthy();

    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(screen.getByText('WDJB-MJHT')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('GitHub could not be reached.');

    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('WDJB-MJHT')).toBeTruthy();

    await act(() => vi.advanceTimersByTimeAsync(3_000));
    await flush();
    expect(screen.getByText('octo')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Disconnect' })).toBeTruthy();
  });

  it('reads the status again after a disconnect, even a failed one, and marks a stale connection', async () => {
    const githubStatus = vi
      .fn()
      .mockResolvedValueOnce({ connected: true, login: 'octo', stale: true })
      .mockResolvedValue({ connected: true, login: 'octo', stale: false });
    const api = stubApi({ githubStatus, githubDisconnect: vi.fn(async () => Promise.reject(new Error('nope'))) });
    page(api, { githubEnabled: true });
    expect(await screen.findByText('· reconnect needed')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    await waitFor(() => expect(githubStatus).toHaveBeenCalledTimes(2));
    await waitFor(() => expect(screen.queryByText('· reconnect needed')).toBeNull());
  });

  it('shows the end of a declined device flow and starts over', async () => {
    const api = stubApi({
      githubStatus: vi.fn(async () => ({
        connected: false, login: '', stale: false,
        device: { state: 'denied', userCode: 'X', verificationUri: 'https://g/x' },
      })),
    });
    page(api, { githubEnabled: true });
    expect(await screen.findByText('The request was declined on GitHub.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Start over/ }));
    await waitFor(() => expect(api.githubDevice).toHaveBeenCalledTimes(1));
  });

  it('shows diagnostics as labelled facts and copies the raw details', async () => {
    const raw = { status: 'ok', version: '0.4.0', protocolVersion: 3, startedAt: new Date(Date.now() - 3 * 3_600_000 - 5 * 60_000).toISOString(),
      runnersConnected: 2, clientsConnected: 1, database: { status: 'ok', sizeBytes: 2_097_152 } };
    const api = stubApi();
    api.diagnostics = vi.fn(async () => raw);
    const copied: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void copied.push(t) } });
    page(api, { runners: [{ id: 'r1' }] as never });
    expect(screen.getByText('1 runner active')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Run diagnostics' }));
    await screen.findByText('0.4.0 (protocol 3)');
    const facts = [...document.querySelectorAll('.diagnostics-facts > div')].map((d) => d.textContent);
    expect(facts).toEqual(['StatusWorking', 'Version0.4.0 (protocol 3)', 'Up for3 h 5 min', 'Runners2 connected', 'Databaseok · 2.0 MB', 'Connections1 open window']);
    expect(document.querySelector('pre')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Copy details' }));
    await screen.findByRole('button', { name: 'Copied' });
    expect(JSON.parse(copied[0])).toEqual(raw);
  });

  it('uninstalls only inside the desktop shell, clearing stored preferences before the command runs', async () => {
    page(stubApi());
    expect(screen.queryByRole('button', { name: 'Uninstall' })).toBeNull();
    cleanup();

    writeKey(KEYS.profileName, 'Ada');
    let storedAtCommand: string | null = 'unset';
    let fail: (e: Error) => void = () => {};
    const uninstall = vi.fn(() => {
      storedAtCommand = readKey(KEYS.profileName);
      return new Promise((_, reject) => (fail = reject));
    });
    const capture = vi.fn();
    page(stubApi(), { desktop: true, uninstall, confirm: () => true, analytics: { ...noAnalytics, capture } });
    fireEvent.click(screen.getByRole('button', { name: 'Uninstall' }));
    expect(isDisabled(await screen.findByRole('button', { name: 'Removing…' }))).toBe(true);
    expect(capture).toHaveBeenCalledWith('app_uninstalled');
    expect(storedAtCommand).toBeNull();
    await act(async () => fail(new Error('could not move to the Trash')));
    expect(isDisabled(screen.getByRole('button', { name: 'Uninstall' }))).toBe(false);
  });
});
