import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';
import type { AgentEvent, Host, Runner, Session, VmInstance } from '../api/types';
import { monogram, railGroups, railSubtitle, runnerForHost } from './fleet';
import { FleetController, type FleetDeps } from './fleetController';

const host = (id: string, extra: Partial<Host> = {}): Host => ({ id, alias: id, hostname: `${id}.lan`, port: 22, metadata: {}, ...extra });
const runner = (id: string, hostId: string, status = 'connected'): Runner => ({ id, hostId, status });
const session = (id: string, extra: Partial<Session> = {}): Session => ({
  id, hostId: 'h1', runnerId: 'r1', adapter: 'claude', name: id, status: 'running', ...extra,
});
const vm = (id: string, state: VmInstance['state'], hostId: string | null): VmInstance => ({ id, state, hostId, editor: 'claude', tier: 's' });

function setup() {
  const fleet = { sessions: [session('s1')], runners: [runner('r1', 'h1')], hosts: [host('h1')] };
  const api = {
    token: 'tok',
    sessions: vi.fn(async () => ({ sessions: fleet.sessions })),
    runners: vi.fn(async () => ({ runners: fleet.runners })),
    hosts: vi.fn(async () => ({ hosts: fleet.hosts })),
    vms: vi.fn(async (): Promise<{ vms: VmInstance[] }> => ({ vms: [] })),
    awsStatus: vi.fn(async () => ({ connected: false, manageable: true, state: 'ok', profile: '', region: '', accountId: '' })),
    forwards: vi.fn(async () => ({ forwards: [] })),
  };
  let onEvent: (e: AgentEvent) => void = () => {};
  let onConnection: (c: boolean) => void = () => {};
  const deps: FleetDeps = {
    api: api as unknown as FleetDeps['api'],
    connectEvents: (e, c) => {
      onEvent = e;
      onConnection = c;
      return () => {};
    },
    reportSurvivors: vi.fn(),
    notifyFailure: vi.fn(),
    openMachine: vi.fn(),
  };
  const controller = new FleetController(deps);
  return { controller, api, deps, fleet, emit: (e: AgentEvent) => onEvent(e), connection: (c: boolean) => onConnection(c) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('live events', () => {
  it('coalesces ten status events into one session refetch 400 ms after the first', async () => {
    const { controller, api, emit } = setup();
    await controller.fullRefresh();
    controller.connect();
    api.sessions.mockClear();
    for (let i = 0; i < 10; i++) {
      emit({ type: 'agent.status_changed', sessionId: 's1', timestamp: `t${i}`, data: { status: i % 2 ? 'thinking' : 'executing' } });
      vi.advanceTimersByTime(30);
    }
    expect(api.sessions).not.toHaveBeenCalled();
    vi.advanceTimersByTime(100);
    expect(api.sessions).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(5_000);
    expect(api.sessions).toHaveBeenCalledTimes(1);
  });

  it('applies the derived status at once, and an unknown status only schedules a refetch', async () => {
    const { controller, api, emit } = setup();
    await controller.fullRefresh();
    api.sessions.mockClear();
    emit({ type: 'agent.status_changed', sessionId: 's1', timestamp: 'x', data: { status: 'sleeping' } });
    controller.connect();
    emit({ type: 'agent.status_changed', sessionId: 's1', timestamp: 'x', data: { status: 'sleeping' } });
    expect(controller.state.sessions[0].status).toBe('running');
    emit({ type: 'agent.failed', sessionId: 's1', timestamp: '2026-01-01T00:00:00Z', summary: 'boom' });
    expect(controller.state.sessions[0]).toMatchObject({ status: 'failed', lastActivityAt: '2026-01-01T00:00:00Z' });
    vi.advanceTimersByTime(400);
    expect(api.sessions).toHaveBeenCalledTimes(1);
  });

  it.each([
    { type: 'agent.started', want: 'running' },
    { type: 'agent.completed', want: 'completed' },
    { type: 'agent.failed', want: 'failed' },
  ])('$type gives $want and only a failure raises a notice', async ({ type, want }) => {
    const { controller, deps, emit } = setup();
    controller.connect();
    await controller.fullRefresh();
    controller.update({ sessions: [session('s1', { status: 'starting' })] });
    emit({ type, sessionId: 's1', timestamp: 'now', summary: 'done' });
    expect(controller.state.sessions[0].status).toBe(want);
    expect(deps.notifyFailure).toHaveBeenCalledTimes(type === 'agent.failed' ? 1 : 0);
  });

  it('refreshes on every authentication but the first', async () => {
    const { controller, api, connection } = setup();
    controller.connect();
    connection(true);
    expect(api.hosts).not.toHaveBeenCalled();
    expect(controller.state.connected).toBe(true);
    connection(false);
    expect(controller.state.connected).toBe(false);
    connection(true);
    expect(api.hosts).toHaveBeenCalledTimes(1);
  });

  it('replaces a machine forwards list and the AWS status from events', () => {
    const { controller, emit } = setup();
    controller.connect();
    emit({ type: 'host.forwards_changed', data: { hostId: 'h1', forwards: [{ remotePort: 3000, localPort: 41000 }] } });
    emit({ type: 'host.forwards_changed', data: { hostId: 'h2' } });
    expect(controller.state.forwards).toEqual({ h1: [{ remotePort: 3000, localPort: 41000 }], h2: [] });
    emit({ type: 'aws.changed', data: {} });
    expect(controller.state.aws).toBeNull();
  });
});

describe('VMs', () => {
  it('hides every VM piece on 501 and keeps the list on other failures', async () => {
    const { controller, api } = setup();
    api.vms.mockResolvedValueOnce({ vms: [vm('v1', 'running', 'h1'), vm('v2', 'terminated', null)] });
    await controller.refreshVms();
    expect(controller.state).toMatchObject({ vmsEnabled: true, vms: [vm('v1', 'running', 'h1')] });
    api.vms.mockRejectedValueOnce(new ApiError('down', 'x', 500));
    await controller.refreshVms();
    expect(controller.state.vms).toHaveLength(1);
    api.vms.mockRejectedValueOnce(new ApiError('none', 'vms_unavailable', 501));
    await controller.refreshVms();
    expect(controller.state).toMatchObject({ vmsEnabled: false, vms: [], aws: null });
  });

  it('refreshes when a VM names an unknown machine and opens the awaited one once running', async () => {
    const { controller, api, deps, emit, fleet } = setup();
    await controller.fullRefresh();
    controller.connect();
    api.hosts.mockClear();
    controller.openWhenReady = 'v9';
    emit({ type: 'vm.state_changed', data: { vm: vm('v9', 'provisioning', null) } });
    expect(api.hosts).not.toHaveBeenCalled();
    fleet.hosts = [host('h1'), host('h9')];
    emit({ type: 'vm.state_changed', data: { vm: vm('v9', 'running', 'h9') } });
    await vi.runAllTimersAsync();
    expect(api.hosts).toHaveBeenCalledTimes(1);
    expect(deps.openMachine).toHaveBeenCalledWith('h9');
    expect(controller.openWhenReady).toBeNull();
    emit({ type: 'vm.state_changed', data: { vm: vm('v9', 'terminated', 'h9') } });
    expect(controller.state.vms).toEqual([]);
  });

  it('stops waiting for a VM that failed', () => {
    const { controller, emit } = setup();
    controller.connect();
    controller.openWhenReady = 'v1';
    emit({ type: 'vm.state_changed', data: { vm: vm('v1', 'error', null) } });
    expect(controller.openWhenReady).toBeNull();
  });
});

describe('full refresh', () => {
  it('shows the error banner on failure and clears it on the next success', async () => {
    const { controller, api } = setup();
    api.hosts.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    expect(await controller.fullRefresh()).toEqual([]);
    expect(controller.state.error).toMatch(/Could not reach/);
    expect(controller.state.loading).toBe(false);
    expect((await controller.fullRefresh()).map((h) => h.id)).toEqual(['h1']);
    expect(controller.state.error).toBe('');
  });

  it('fetches nothing without a token', async () => {
    const { controller, api } = setup();
    api.token = '';
    expect(await controller.fullRefresh()).toEqual([]);
    expect(api.sessions).not.toHaveBeenCalled();
    expect(controller.state.loading).toBe(false);
  });
});

describe('machine rail', () => {
  const now = Date.parse('2026-01-10T12:00:00Z');
  const runners = [runner('r1', 'h1'), runner('r2', 'h2', 'disconnected'), runner('r3', 'h3', 'disconnected'), runner('r3b', 'h3')];

  it('groups machines by connected runners and live sessions, and searches alias, host name and user', () => {
    const hosts = [host('h1'), host('h2', { user: 'Ubuntu' }), host('h4')];
    const sessions = [session('s2', { hostId: 'h2', runnerId: 'r2' })];
    const groups = railGroups(hosts, runners, sessions, '');
    expect(groups.running.map((h) => h.id)).toEqual(['h1']);
    expect(groups.notRunning.map((h) => h.id)).toEqual(['h2', 'h4']);
    expect(railGroups(hosts, runners, sessions, 'ubun').notRunning.map((h) => h.id)).toEqual(['h2']);
    expect(railGroups(hosts, runners, sessions, 'H4.LAN').notRunning.map((h) => h.id)).toEqual(['h4']);
  });

  it('prefers the connected runner row of a re-bootstrapped machine', () => {
    expect(runnerForHost(runners, 'h3')?.id).toBe('r3b');
    expect(runnerForHost(runners, 'h2')?.id).toBe('r2');
  });

  it.each([
    { name: 'selected with three tabs', selected: true, tabs: 3, sessions: [], want: '3 tabs open' },
    { name: 'selected with one tab', selected: true, tabs: 1, sessions: [], want: '1 tab open' },
    {
      name: 'live claude session four days old',
      selected: false,
      tabs: 5,
      sessions: [
        session('old', { adapter: 'codex', startedAt: '2026-01-01T00:00:00Z', lastActivityAt: '2026-01-02T00:00:00Z' }),
        session('s', { startedAt: '2026-01-06T11:00:00Z', lastActivityAt: '2026-01-10T11:00:00Z' }),
      ],
      want: 'Claude Code · 4d',
    },
    { name: 'young session of an unknown tool', selected: false, tabs: 0, sessions: [session('s', { adapter: 'mytool', startedAt: '2026-01-10T11:00:00Z' })], want: 'mytool' },
    { name: 'ended session on a connected runner', selected: false, tabs: 0, sessions: [session('s', { status: 'completed' })], want: 'Idle' },
    { name: 'open before its tabs are saved', selected: true, tabs: 0, sessions: [session('s')], want: '1 tab open' },
  ])('subtitle: $name', ({ selected, tabs, sessions, want }) => {
    expect(railSubtitle(host('h1'), selected, runners, sessions, now, () => tabs)).toBe(want);
  });

  it('reads nothing for a machine that is off', () => {
    expect(railSubtitle(host('h2'), false, runners, [session('s', { hostId: 'h2', runnerId: 'r2' })], now, () => 0)).toBe('');
  });

  it.each([
    ['Ada Lovelace King', 'AL'],
    ['  grace  ', 'G'],
    ['You', 'Y'],
  ])('monogram of %j is %s', (name, want) => {
    expect(monogram(name)).toBe(want);
  });
});
