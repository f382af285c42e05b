import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Host, Runner, Session, ToolReadiness } from '../api/types';

const api = {
  launch: vi.fn(),
  control: vi.fn(),
  installTool: vi.fn(),
  updateHost: vi.fn(() => Promise.resolve({})),
  remoteToolchain: vi.fn(() => new Promise(() => {})),
  localCredentials: vi.fn(() => Promise.resolve({ tools: [] })),
  bootstrapRunner: vi.fn(() => new Promise(() => {})),
  sshTest: vi.fn(() => new Promise(() => {})),
  createForward: vi.fn(),
  signInTool: vi.fn(() => new Promise(() => {})),
  deleteForward: vi.fn(),
  listDirectory: vi.fn(() => new Promise(() => {})),
};
vi.mock('../api/client', () => ({ api }));
vi.mock('../terminal/TerminalView', () => ({
  TerminalView: (p: { sessionId: string; live: boolean }) => <div data-testid="terminal" data-session={p.sessionId} data-live={String(p.live)} />,
}));
const { Workspace } = await import('./Workspace');

const runner: Runner = { id: 'r1', hostId: 'h1', status: 'connected', listening: [] };
function host(readiness?: ToolReadiness): Host {
  return {
    id: 'h1', alias: 'box', hostname: 'box', port: 22,
    metadata: {
      homeDirectory: '/home/a',
      ...(readiness ? { toolchain: { host: { os: 'linux', architecture: 'x86_64' }, tools: [{ id: 'claude', displayName: 'Claude Code', readiness }] } } : {}),
    },
  };
}
const live = (id: string, adapter: string): Session => ({ id, hostId: 'h1', runnerId: 'r1', adapter, name: `${adapter} run`, status: 'running' });

function mount(opts: { host?: Host; sessions?: Session[]; confirm?: (q: string) => boolean; runner?: Runner | null } = {}) {
  const calls = { leave: vi.fn(), created: vi.fn(), stopFailed: vi.fn() };
  const props = {
    host: opts.host ?? host('ready'),
    runner: opts.runner === null ? undefined : (opts.runner ?? runner),
    sessions: opts.sessions ?? [],
    forwards: [],
    railFolded: false,
    onToggleRail: () => {},
    onLeave: calls.leave,
    onForwardsChanged: () => {},
    seedForwards: () => {},
    onSessionCreated: calls.created,
    onStopFailed: calls.stopFailed,
    onRunnersChanged: () => {},
    confirm: opts.confirm,
  };
  const view = render(<Workspace {...props} />);
  return { ...calls, view, props };
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  vi.useRealTimers();
});

describe('agent tabs', () => {
  it('shows a failed tool check with its reason and tries again on request', async () => {
    api.remoteToolchain
      .mockImplementationOnce(() => Promise.reject(new Error('ssh: connect to host box port 22: Connection refused')))
      .mockImplementationOnce(() => new Promise(() => {}));
    mount({ host: host() });
    await screen.findByText("Couldn't check the tools on box");
    expect(screen.getByText(/Connection refused/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await screen.findByText('Checking box…');
    expect(api.remoteToolchain).toHaveBeenCalledTimes(2);
  });

  it('says so when an installed runner never connects', async () => {
    vi.useFakeTimers();
    api.bootstrapRunner.mockImplementationOnce(() => Promise.resolve({}) as never);
    mount({ host: host('ready'), runner: null });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(31_000);
    });
    expect(screen.getAllByText(/has not connected to Mavo/).length).toBeGreaterThan(0);
  });
  it('launches a tool whose sign-in is unconfirmed, with the development preset and the tmux choice', async () => {
    localStorage.setItem('mavo.tmuxSessions', 'off');
    api.launch.mockResolvedValue(live('session_1', 'claude'));
    const m = mount({ host: host('auth_unknown') });
    await waitFor(() => expect(api.launch).toHaveBeenCalledTimes(1));
    expect(api.launch.mock.calls[0][0]).toMatchObject({ adapter: 'claude', cwd: '/home/a', permissionPreset: 'development', tmux: false, prompt: '' });
    await waitFor(() => expect(m.created).toHaveBeenCalled());
  });

  it('shows the sign-in step for a signed-out tool and launches nothing', () => {
    mount({ host: host('needs_auth') });
    expect(screen.getByText('Sign in to Claude Code')).toBeTruthy();
    expect(api.launch).not.toHaveBeenCalled();
    expect(api.installTool).not.toHaveBeenCalled();
  });

  it('signs in with this computer\'s login once, automatically', async () => {
    api.localCredentials.mockResolvedValueOnce({ tools: [{ toolId: 'claude', available: true }] } as never);
    mount({ host: host('needs_auth') });
    await waitFor(() => expect(api.signInTool).toHaveBeenCalledWith('box', 'claude', { method: 'sync_local' }));
    expect(api.signInTool).toHaveBeenCalledTimes(1);
  });

  it('stores the fresh scan of a sign-in on the machine, ignores a failed store and launches the now ready tool', async () => {
    api.localCredentials.mockResolvedValueOnce({ tools: [{ toolId: 'claude', available: true }] } as never);
    const fresh = { host: { os: 'linux', architecture: 'x86_64' }, tools: [{ id: 'claude', displayName: 'Claude Code', readiness: 'ready' }] };
    api.signInTool.mockResolvedValueOnce({ scan: fresh } as never);
    api.updateHost.mockRejectedValueOnce(new Error('offline') as never);
    api.launch.mockResolvedValue(live('session_1', 'claude'));
    mount({ host: host('needs_auth') });
    await waitFor(() => expect(api.launch).toHaveBeenCalledTimes(1));
    expect(api.updateHost).toHaveBeenCalledWith('h1', { toolchain: fresh });
  });

  it('keeps a failed automatic copy on the shared buttons and does not copy again by itself', async () => {
    api.localCredentials.mockResolvedValueOnce({ tools: [{ toolId: 'claude', available: true }] } as never);
    api.signInTool.mockRejectedValueOnce(new Error('permission denied') as never);
    const m = mount({ host: host('needs_auth') });
    await screen.findByText(/permission denied/);
    m.view.rerender(<Workspace {...m.props} sessions={[]} />);
    expect(api.signInTool).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Use an API key' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Copy this computer.s login/ }));
    await waitFor(() => expect(api.signInTool).toHaveBeenCalledTimes(2));
  });

  it('installs an absent tool once and shows why it still is not ready', async () => {
    api.installTool.mockRejectedValue(new Error('npm: not found'));
    const m = mount({ host: host('absent') });
    await screen.findByText("Couldn't install Claude Code on box");
    m.view.rerender(<Workspace {...m.props} sessions={[]} />);
    expect(api.installTool).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(api.installTool).toHaveBeenCalledTimes(2));
  });

  it('adopts a live session of its tool instead of launching another', () => {
    mount({ sessions: [live('session_abc', 'claude')] });
    expect(screen.getByTestId('terminal').getAttribute('data-session')).toBe('session_abc');
    expect(api.launch).not.toHaveBeenCalled();
  });
});

describe('closing tabs', () => {
  it('keeps tab and session when the question is declined', () => {
    const confirm = vi.fn(() => false);
    mount({ sessions: [live('session_abc', 'claude')], confirm });
    fireEvent.click(screen.getByRole('button', { name: 'Close Claude Code tab' }));
    expect(confirm).toHaveBeenCalledWith('Close this tab and stop the Claude Code agent? Everything it is running on box will be terminated.');
    expect(api.control).not.toHaveBeenCalled();
    expect(screen.getAllByRole('tab')).toHaveLength(1);
  });

  it('terminates, forgets the tab state and leaves when the last tab closes', async () => {
    api.control.mockRejectedValue(new Error('runner gone'));
    const m = mount({ sessions: [live('session_abc', 'claude')], confirm: () => true });
    expect(localStorage.getItem('mavo.workspaceTabs.h1')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close Claude Code tab' }));
    expect(api.control).toHaveBeenCalledWith('session_abc', 'terminate');
    expect(m.leave).toHaveBeenCalled();
    expect(localStorage.getItem('mavo.workspaceTabs.h1')).toBeNull();
    await waitFor(() => expect(m.stopFailed).toHaveBeenCalledWith('Claude Code on box may still be running · runner gone'));
  });

  it('does not adopt a closed session again but lists it as running', async () => {
    const sessions = [live('session_abc', 'claude')];
    const m = mount({ sessions, confirm: () => true });
    fireEvent.click(screen.getByRole('button', { name: 'New tab' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Terminal' }));
    api.control.mockResolvedValue({ accepted: true });
    fireEvent.click(screen.getByRole('button', { name: 'Close Claude Code tab' }));
    expect(m.leave).not.toHaveBeenCalled();
    api.launch.mockReturnValue(new Promise(() => {}));
    fireEvent.click(screen.getByRole('button', { name: 'New tab' }));
    expect(screen.getByText('Running on this machine')).toBeTruthy();
    expect(screen.getByRole('menuitem', { name: /claude run/ })).toBeTruthy();
    fireEvent.click(screen.getByRole('menuitem', { name: /^Claude Code/ }));
    await waitFor(() => expect(screen.getAllByRole('tab')).toHaveLength(2));
    expect(screen.queryByTestId('terminal')?.getAttribute('data-session')).not.toBe('session_abc');
  });
});

describe('editor tabs', () => {
  it('fetch the editor only when first shown, and close without asking', async () => {
    const tabs = { tabs: [{ id: 'a', kind: 'agent', adapter: 'claude' }, { id: 'e', kind: 'editor' }], activeTabId: 'a' };
    localStorage.setItem('mavo.workspaceTabs.h1', JSON.stringify(tabs));
    const confirm = vi.fn(() => true);
    mount({ confirm });
    expect(screen.queryByRole('complementary', { name: 'Folders' })).toBeNull();
    fireEvent.click(screen.getByRole('tab', { name: /Editor/ }));
    await screen.findByRole('complementary', { name: 'Folders' }, { timeout: 10_000 });
    // A first opening opens the home directory: the machine has no repositories.
    await waitFor(() => expect(api.listDirectory).toHaveBeenCalledWith('h1', '/home/a'));
    fireEvent.click(screen.getByRole('button', { name: 'Close Editor tab' }));
    expect(confirm).not.toHaveBeenCalled();
    expect(screen.getAllByRole('tab')).toHaveLength(1);
  });
});

describe('stopping from the pane', () => {
  it('offers a force stop when the session outlives the terminate by ten seconds', async () => {
    vi.useFakeTimers();
    api.control.mockResolvedValue({ accepted: true });
    mount({ sessions: [live('session_abc', 'claude')] });
    fireEvent.click(screen.getByRole('button', { name: 'Stop claude run' }));
    await act(async () => {
      await Promise.resolve();
    });
    expect(screen.queryByRole('button', { name: 'Force stop' })).toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(10_000);
    });
    expect(screen.getByText('Still running.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Force stop' }));
    expect(api.control).toHaveBeenLastCalledWith('session_abc', 'kill');
  });

  it.each([
    { name: 'reported stopped', after: (s: Session) => [{ ...s, status: 'stopped' as const }] },
    { name: 'gone from the list', after: () => [] },
  ])('keeps the last screen greyed with Stopped and New shell when the session is $name', ({ after }) => {
    const shell = live('session_sh', 'shell');
    localStorage.setItem('mavo.workspaceTabs.h1', JSON.stringify({ tabs: [{ id: 't1', kind: 'terminal', sessionId: shell.id }], activeTabId: 't1' }));
    const m = mount({ sessions: [shell] });
    m.view.rerender(<Workspace {...m.props} sessions={after(shell)} />);
    const terminal = screen.getByTestId('terminal');
    expect(terminal.dataset.session).toBe('session_sh');
    expect(terminal.dataset.live).toBe('false');
    expect(terminal.closest('.terminal-pane')?.classList.contains('stopped')).toBe(true);
    expect(screen.getByText('Stopped')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'New shell' })).toBeTruthy();
  });
});
