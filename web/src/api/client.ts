// The api table: every control plane operation the interface uses, with its method, path and body.
import { pathField, pathQuery } from './remotePath';
import { controlPlaneIsLocal, scansLocally } from '../config';
import { ApiError } from './errors';
import { localSshScan, localToolchainScan } from './localScan';
import { currentToken, request } from './request';
import type {
  AwsProfile, AwsStatus, BillingSummary, BulkInstallResponse, FoundSshKey, GithubRepository, GithubStatus, Host,
  HostForward, HostKeyScan, HostMetadata, ImportHostInput, LaunchInput, LocalCredentialStatus, ManualProbeInput,
  ManualProbeResponse, RemoteDirectory, RemoteFile, Runner, Session, SignInToolBody, SshDiagnostic, SshHost,
  SshHostInput, SshPing, ToolchainResponse, ToolSetupResponse, VmInstance,
} from './types';

const enc = encodeURIComponent;
const refreshQuery = (refresh: boolean) => (refresh ? '?refresh=1' : '');
const EMPTY = {};

function withTimeout(alias: string, timeoutMs?: number): { alias: string; timeoutMs?: number } {
  return timeoutMs ? { alias, timeoutMs } : { alias };
}

export const api = {
  get token(): string {
    return currentToken();
  },

  diagnostics: () => request<Record<string, unknown>>('/v1/diagnostics'),
  sessions: () => request<{ sessions: Session[] }>('/v1/sessions'),
  runners: () => request<{ runners: Runner[] }>('/v1/runners'),
  hosts: () => request<{ hosts: Host[] }>('/v1/hosts'),

  toolchain: async (refresh = false): Promise<ToolchainResponse> => {
    if (scansLocally) return localToolchainScan(refresh);
    return request<ToolchainResponse>(`/v1/toolchain${refreshQuery(refresh)}`);
  },
  remoteToolchain: (alias: string, refresh = false, timeoutMs?: number) =>
    request<ToolchainResponse>(`/v1/toolchain/${enc(alias)}${refreshQuery(refresh)}`, { timeoutMs }),
  localCredentials: async (): Promise<{ tools: LocalCredentialStatus[] }> => {
    if (scansLocally) return { tools: (await localToolchainScan(false)).localCredentials ?? [] };
    return request<{ tools: LocalCredentialStatus[] }>('/v1/toolchain/local-credentials');
  },
  installTool: (alias: string, tool: string) =>
    request<ToolSetupResponse>(`/v1/toolchain/${enc(alias)}/tools/${enc(tool)}/install`, { method: 'POST', body: EMPTY }),
  installTools: (alias: string, tools: string[]) =>
    request<BulkInstallResponse>(`/v1/toolchain/${enc(alias)}/install`, { method: 'POST', body: { tools } }),
  signInTool: (alias: string, tool: string, body: SignInToolBody) =>
    request<ToolSetupResponse>(`/v1/toolchain/${enc(alias)}/tools/${enc(tool)}/auth`, { method: 'POST', body }),

  sshHosts: async (): Promise<{ hosts: SshHost[] }> => {
    if (scansLocally) return { hosts: (await localSshScan()).hosts ?? [] };
    return request<{ hosts: SshHost[] }>('/v1/ssh/hosts');
  },
  sshKeys: () => request<{ keys: string[] }>('/v1/ssh/keys'),
  sshPublicKey: (name: string) => request<{ publicKey: string }>(`/v1/ssh/keys/${enc(name)}/public`),
  searchSshKeys: async (): Promise<{ keys: FoundSshKey[] }> => {
    if (scansLocally) return { keys: (await localSshScan()).foundKeys ?? [] };
    return request<{ keys: FoundSshKey[] }>('/v1/ssh/keys/search');
  },
  addSshHost: (input: SshHostInput) => request<SshHost>('/v1/ssh/config/hosts', { method: 'POST', body: input }),
  manualHostKey: (input: { hostname: string; port: number }) =>
    request<HostKeyScan>('/v1/ssh/manual/hostkey', { method: 'POST', body: { hostname: input.hostname, port: input.port } }),
  manualTrustHostKey: (input: { hostname: string; port: number; keyLine: string }) =>
    request<{ ok: true }>('/v1/ssh/manual/trust', {
      method: 'POST',
      body: { hostname: input.hostname, port: input.port, keyLine: input.keyLine },
    }),
  manualProbe: (input: ManualProbeInput) =>
    request<ManualProbeResponse>('/v1/ssh/manual/probe', { method: 'POST', body: input, timeoutMs: 90_000 }),
  manualKeygen: (alias: string) =>
    request<{ identityFileName: string; publicKey: string; created: boolean }>('/v1/ssh/manual/keygen', {
      method: 'POST',
      body: { alias },
    }),
  // The page stops waiting a little after the control plane's own budget for the check.
  sshTest: (alias: string, timeoutMs?: number) =>
    request<SshDiagnostic>('/v1/ssh/test', {
      method: 'POST',
      body: withTimeout(alias, timeoutMs),
      timeoutMs: timeoutMs ? timeoutMs + 5_000 : undefined,
    }),
  sshPing: (alias: string, timeoutMs?: number) =>
    request<SshPing>('/v1/ssh/ping', { method: 'POST', body: withTimeout(alias, timeoutMs) }),
  bootstrapRunner: (alias: string, hostId: string, controlUrl?: string, timeoutMs?: number) =>
    request<{ ok: true; checksum: string; installedPath: string; output: string; reachability: 'direct' | 'tunnel'; controlUrl: string }>(
      '/v1/ssh/bootstrap',
      { method: 'POST', body: controlUrl ? { alias, hostId, controlUrl } : { alias, hostId }, timeoutMs },
    ),

  importHost: (host: ImportHostInput, metadata: HostMetadata = {}) =>
    request<Host>('/v1/hosts', {
      method: 'POST',
      body: {
        alias: host.alias,
        hostname: host.hostname,
        user: host.user ?? null,
        port: host.port,
        metadata: { proxyJump: host.proxyJump, ...metadata },
      },
    }),
  updateHost: (id: string, metadata: HostMetadata) =>
    request<Host>(`/v1/hosts/${enc(id)}`, { method: 'PATCH', body: { metadata } }),
  deleteHost: (id: string) => request<Record<string, never>>(`/v1/hosts/${enc(id)}`, { method: 'DELETE' }),

  githubStatus: () => request<GithubStatus>('/v1/github'),
  githubDeposit: async (token: string): Promise<GithubStatus> => {
    // A GitHub token only ever goes to the control plane on this computer.
    if (!controlPlaneIsLocal) {
      throw new ApiError('A GitHub token can only be handed to the control plane on this computer.', 'github_unavailable', 0);
    }
    return request<GithubStatus>('/v1/github/token', { method: 'POST', body: { token } });
  },
  githubDevice: () => request<unknown>('/v1/github/device', { method: 'POST', body: EMPTY }),
  githubRepos: () => request<{ repositories: GithubRepository[] }>('/v1/github/repos'),
  githubDisconnect: () => request<GithubStatus>('/v1/github', { method: 'DELETE' }),

  forwards: (hostId: string) => request<{ forwards: HostForward[] }>(`/v1/hosts/${enc(hostId)}/forwards`),
  createForward: (hostId: string, port: number) =>
    request<HostForward>(`/v1/hosts/${enc(hostId)}/forwards`, { method: 'POST', body: { port } }),
  deleteForward: (hostId: string, port: number) =>
    request<Record<string, never>>(`/v1/hosts/${enc(hostId)}/forwards/${Math.trunc(port)}`, { method: 'DELETE' }),

  vms: () => request<{ vms: VmInstance[] }>('/v1/vms'),
  launchVm: (editor: string, name?: string, repository?: string) => {
    const body: Record<string, string> = { editor };
    if (name) body.name = name;
    if (repository) body.repository = repository;
    return request<VmInstance>('/v1/vms', { method: 'POST', body });
  },
  stopVm: (id: string) => request<VmInstance>(`/v1/vms/${enc(id)}/stop`, { method: 'POST', body: EMPTY }),
  startVm: (id: string) => request<VmInstance>(`/v1/vms/${enc(id)}/start`, { method: 'POST', body: EMPTY }),
  deleteVm: (id: string) => request<VmInstance>(`/v1/vms/${enc(id)}`, { method: 'DELETE' }),

  awsProfiles: () => request<{ profiles: AwsProfile[] }>('/v1/aws/profiles'),
  awsStatus: (refresh = false) => request<AwsStatus>(`/v1/aws${refreshQuery(refresh)}`),
  awsConnect: (input: { profile: string; region?: string }) =>
    request<AwsStatus>('/v1/aws', {
      method: 'POST',
      body: input.region ? { profile: input.profile, region: input.region } : { profile: input.profile },
      timeoutMs: 60_000,
    }),
  awsDisconnect: () => request<AwsStatus>('/v1/aws', { method: 'DELETE', timeoutMs: 60_000 }),

  billing: () => request<BillingSummary>('/v1/billing'),
  billingSetupIntent: () => request<{ clientSecret: string }>('/v1/billing/setup-intent', { method: 'POST', body: EMPTY }),
  billingSetPaymentMethod: (paymentMethodId: string) =>
    request<{ ok: true }>('/v1/billing/payment-method', { method: 'POST', body: { paymentMethodId } }),
  billingPortal: (input: { returnUrl?: string } = {}) =>
    request<{ url: string }>('/v1/billing/portal', {
      method: 'POST',
      body: input.returnUrl ? { returnUrl: input.returnUrl } : EMPTY,
    }),

  launch: (input: LaunchInput, timeoutMs?: number) =>
    request<Session>('/v1/sessions', { method: 'POST', body: input, timeoutMs }),
  control: (sessionId: string, action: 'terminate' | 'kill') =>
    request<{ accepted: boolean }>(`/v1/sessions/${enc(sessionId)}/control`, { method: 'POST', body: { action } }),

  listDirectory: (hostId: string, path: string) =>
    request<RemoteDirectory>(`/v1/hosts/${enc(hostId)}/fs/list?${pathQuery(path)}`),
  readFile: (hostId: string, path: string) => request<RemoteFile>(`/v1/hosts/${enc(hostId)}/fs/file?${pathQuery(path)}`),
  writeFile: (hostId: string, path: string, content: string, expectedSha256: string | null) =>
    request<{ sha256: string; size: number }>(`/v1/hosts/${enc(hostId)}/fs/file`, {
      method: 'PUT',
      body: { ...pathField(path), content, expectedSha256 },
    }),
};

export type Api = typeof api;
