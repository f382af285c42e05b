// Holds the fleet (sessions, runners, hosts, forwards, VMs) and applies live events to it. Touched only on
// the page's event loop; the long-lived event handler reads fields, never lists captured earlier.
import type { Api } from '../api/client';
import { ApiError, errorText } from '../api/errors';
import type { AgentEvent, AwsStatus, Host, HostForward, Runner, Session, VmInstance } from '../api/types';
import { applyStatus, createCoalescer, eventStatus, patchVm } from './fleet';

export interface FleetState {
  sessions: Session[];
  runners: Runner[];
  hosts: Host[];
  forwards: Record<string, HostForward[]>;
  vms: VmInstance[];
  vmsEnabled: boolean;
  aws: AwsStatus | null;
  connected: boolean;
  loading: boolean;
  error: string;
}

export type FleetApi = Pick<Api, 'sessions' | 'runners' | 'hosts' | 'vms' | 'awsStatus' | 'forwards' | 'token'>;

export interface FleetDeps {
  api: FleetApi;
  connectEvents(onEvent: (e: AgentEvent) => void, onConnection: (c: boolean) => void): () => void;
  reportSurvivors(sessions: Session[]): void;
  notifyFailure(event: AgentEvent): void;
  openMachine(hostId: string): void;
}

export const INITIAL_FLEET: FleetState = {
  sessions: [],
  runners: [],
  hosts: [],
  forwards: {},
  vms: [],
  vmsEnabled: false,
  aws: null,
  connected: false,
  loading: true,
  error: '',
};

export class FleetController {
  state: FleetState = INITIAL_FLEET;
  private readonly listeners = new Set<() => void>();
  private knownHostIds = new Set<string>();
  openWhenReady: string | null = null;
  private readonly coalescer = createCoalescer(() => void this.refetchSessions());

  constructor(private readonly deps: FleetDeps) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): FleetState => this.state;

  // Forgets what an earlier token showed: another token may open another workspace.
  reset(): void {
    this.knownHostIds = new Set();
    this.openWhenReady = null;
    this.update({ ...INITIAL_FLEET });
  }

  update(patch: Partial<FleetState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  async fullRefresh(): Promise<Host[]> {
    if (!this.deps.api.token) {
      this.update({ loading: false });
      return [];
    }
    void this.refreshVms();
    try {
      const [s, r, h] = await Promise.all([this.deps.api.sessions(), this.deps.api.runners(), this.deps.api.hosts()]);
      const sessions = s.sessions ?? [];
      const hosts = h.hosts ?? [];
      this.knownHostIds = new Set(hosts.map((host) => host.id));
      this.update({ sessions, runners: r.runners ?? [], hosts, error: '', loading: false });
      this.deps.reportSurvivors(sessions);
      return hosts;
    } catch (caught) {
      this.update({ error: errorText(caught), loading: false });
      return [];
    }
  }

  async refreshVms(): Promise<void> {
    try {
      const { vms } = await this.deps.api.vms();
      this.update({ vms: (vms ?? []).filter((v) => v.state !== 'terminated'), vmsEnabled: true });
    } catch (caught) {
      // No VM provider: the feature is off, not broken.
      if (caught instanceof ApiError && caught.status === 501) this.update({ vms: [], vmsEnabled: false, aws: null });
      return;
    }
    try {
      this.update({ aws: await this.deps.api.awsStatus(false) });
    } catch {
      // a cheap check; the next refresh asks again
    }
  }

  async refetchSessions(): Promise<void> {
    try {
      this.update({ sessions: (await this.deps.api.sessions()).sessions ?? [] });
    } catch {
      // the next event or reconnection reconciles
    }
  }

  async refetchRunners(): Promise<void> {
    try {
      this.update({ runners: (await this.deps.api.runners()).runners ?? [] });
    } catch {
      // as above
    }
  }

  async refetchForwards(hostId: string): Promise<void> {
    try {
      const { forwards } = await this.deps.api.forwards(hostId);
      this.update({ forwards: { ...this.state.forwards, [hostId]: forwards ?? [] } });
    } catch {
      // includes the 404 of a machine that has just gone
    }
  }

  // Opens the client socket; the answer tears it down and cancels a pending session refetch.
  connect(): () => void {
    let authentications = 0;
    const stop = this.deps.connectEvents(
      (event) => this.handleEvent(event),
      (connected) => {
        this.update({ connected });
        if (!connected) return;
        authentications += 1;
        // A gap in the socket can have swallowed anything; the first authentication follows the initial load.
        if (authentications > 1) void this.fullRefresh();
      },
    );
    return () => {
      stop();
      this.coalescer.cancel();
      this.update({ connected: false });
    };
  }

  handleEvent(event: AgentEvent): void {
    const data = event.data ?? {};
    switch (event.type) {
      case 'runner.status_changed':
      case 'runner.ports_changed':
        void this.refetchRunners();
        return;
      case 'host.forwards_changed':
        if (typeof data.hostId === 'string') {
          const forwards = Array.isArray(data.forwards) ? (data.forwards as HostForward[]) : [];
          this.update({ forwards: { ...this.state.forwards, [data.hostId]: forwards } });
        }
        return;
      case 'aws.changed':
        this.update({ aws: data.aws && typeof data.aws === 'object' ? (data.aws as AwsStatus) : null });
        return;
      case 'vm.state_changed':
        this.handleVm(data.vm);
        return;
      default:
        break;
    }
    const status = eventStatus(event);
    if (status) this.update({ sessions: applyStatus(this.state.sessions, event, status) });
    this.coalescer.request();
    if (event.type === 'agent.failed') this.deps.notifyFailure(event);
  }

  private handleVm(raw: unknown): void {
    if (!raw || typeof raw !== 'object') return;
    const vm = raw as VmInstance;
    this.update({ vms: patchVm(this.state.vms, vm) });
    if (vm.id === this.openWhenReady) {
      if (vm.state === 'running' && vm.hostId) {
        const hostId = vm.hostId;
        this.openWhenReady = null;
        void this.fullRefresh().then(() => this.deps.openMachine(hostId));
        return;
      }
      if (vm.state === 'error' || vm.state === 'terminated') this.openWhenReady = null;
    }
    if (vm.hostId && !this.knownHostIds.has(vm.hostId)) void this.fullRefresh();
  }

  patchVm(vm: VmInstance): void {
    this.update({ vms: patchVm(this.state.vms, vm) });
  }

  setForwards(hostId: string, forwards: HostForward[]): void {
    this.update({ forwards: { ...this.state.forwards, [hostId]: forwards } });
  }

  sessionCreated(session: Session): void {
    this.update({ sessions: [session, ...this.state.sessions.filter((s) => s.id !== session.id)] });
  }
}
