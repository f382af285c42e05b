// Control plane records as the interface reads them; the control plane may send more fields.

export const AGENT_STATUSES = [
  'starting', 'running', 'thinking', 'executing', 'testing', 'waiting_approval', 'waiting_input', 'blocked',
  'disconnected', 'completed', 'failed', 'stopped',
] as const;
export type AgentStatus = (typeof AGENT_STATUSES)[number];
export const ENDED_STATUSES: readonly AgentStatus[] = ['completed', 'failed', 'stopped'];

export function isAgentStatus(value: unknown): value is AgentStatus {
  return typeof value === 'string' && (AGENT_STATUSES as readonly string[]).includes(value);
}

export type CodingToolId = string;

export interface Session {
  id: string;
  hostId: string;
  runnerId: string;
  adapter: string;
  name: string;
  status: AgentStatus;
  startedAt?: string;
  endedAt?: string;
  lastActivityAt?: string;
  launchSpec?: { cwd?: string; tmux?: boolean; [key: string]: unknown };
}

export interface Runner {
  id: string;
  hostId: string;
  status: string;
  listening?: number[];
}

export interface HostMetadata {
  homeDirectory?: string;
  repositories?: string[];
  editorRoots?: string[];
  toolchain?: ToolchainScan;
  defaultTool?: CodingToolId;
  os?: string;
  architecture?: string;
  proxyJump?: string;
  managedVm?: boolean;
  [key: string]: unknown;
}

export interface Host {
  id: string;
  alias: string;
  hostname: string;
  user?: string | null;
  port: number;
  metadata: HostMetadata;
  // The machine whose runner runs on the control plane's own computer.
  thisComputer?: boolean;
}

export interface HostForward {
  remotePort: number;
  localPort: number;
}

export type VmState = 'provisioning' | 'starting' | 'running' | 'stopping' | 'stopped' | 'error' | 'terminated';

export interface VmInstance {
  id: string;
  hostId: string | null;
  state: VmState;
  editor: CodingToolId;
  tier: string;
  metadata?: { stage?: string; error?: string; cloneError?: string; name?: string; alias?: string; [key: string]: unknown };
}

export interface AgentEvent {
  id?: string;
  type: string;
  sessionId?: string;
  sequence?: number;
  timestamp?: string;
  source?: string;
  summary?: string;
  data?: Record<string, unknown>;
}

export type ToolReadiness = 'ready' | 'needs_auth' | 'auth_unknown' | 'not_on_path' | 'broken' | 'absent';

export interface ToolReport {
  id: CodingToolId;
  displayName: string;
  readiness: ToolReadiness;
  version?: string;
  path?: string;
  remediation?: string;
  auth?: {
    authenticated: boolean;
    method?: string;
    subscription?: string;
    account?: string;
    providers?: string[];
    confidence?: string;
  };
}

export interface ToolchainScan {
  host: { os: string; architecture: string };
  tools: ToolReport[];
}

export interface ToolchainResponse {
  scan: ToolchainScan;
}
export type ToolSetupResponse = ToolchainResponse;

export interface LocalCredentialStatus {
  toolId: CodingToolId;
  available: boolean;
}

export interface LocalToolchainScan extends ToolchainResponse {
  localCredentials: LocalCredentialStatus[];
}

export interface BulkInstallResponse {
  results: { tool: CodingToolId; ok: boolean; result?: { installed: boolean }; error?: { code?: string; message?: string } }[];
}

export interface SshHost {
  alias: string;
  hostname: string;
  user?: string;
  port: number;
  proxyJump?: string;
  identityFile?: string;
}

export interface FoundSshKey {
  name: string;
  directory: string;
  path: string;
}

export interface LocalSshScan {
  hosts: SshHost[];
  keys: string[];
  foundKeys?: FoundSshKey[];
}

export interface HostKeyScan {
  state: 'known' | 'unknown' | 'mismatch';
  keyLine: string;
  fingerprint: string;
  keyType: string;
}

export interface ManualRemoteFacts {
  hostname: string;
  os: string;
  architecture: string;
  prettyName?: string;
  cpuCount?: number;
  memoryKb?: number;
  gpus: string[];
  homeDirectory: string;
  tmuxVersion?: string;
}

export type ManualProbeResponse =
  | { ok: true; latencyMs: number; remote: ManualRemoteFacts; toolchain: ToolchainScan | null }
  | { ok: false; error: { category: string; message: string; guidance?: string } };

export interface SshDiagnostic {
  ok: boolean;
  remote?: { homeDirectory: string; repositories: string[] };
  error?: { message: string };
}

export interface SshPing {
  ok: boolean;
}

export interface RemoteDirectoryEntry {
  name: string;
  path: string;
  kind: string;
  // The exact bytes of a path that is not UTF-8 (then `path` has replacement characters).
  pathBase64?: string;
}
export interface RemoteDirectory {
  entries: RemoteDirectoryEntry[];
  truncated: boolean;
}
export interface RemoteFile {
  content: string;
  sha256: string;
}

export interface GithubStatus {
  connected: boolean;
  login: string;
  stale: boolean;
  device?: { state: string; userCode: string; verificationUri: string; message?: string };
  deviceFlowAvailable?: boolean;
  installUrl?: string;
}
export interface GithubRepository {
  fullName: string;
}

export interface AwsProfile {
  name: string;
  region?: string;
  kind: 'sso' | 'keys' | 'role' | 'process' | 'unknown';
}
export interface AwsStatus {
  connected: boolean;
  manageable: boolean;
  state: string;
  profile: string;
  region: string;
  accountId: string;
  guidance?: string;
}

export interface BillingSummary {
  monthCents: number;
  perVmCents: Record<string, number>;
  dailyCents?: { date: string; cents: number }[];
  burnRateMillicentsPerHour?: number;
  paymentRequired: boolean;
  hasPaymentMethod?: boolean;
  [key: string]: unknown;
}

export interface SshHostInput {
  alias: string;
  hostname: string;
  user: string;
  port: number;
  identityFileName?: string;
  identityFilePath?: string;
  proxyJump?: string;
}

export interface ManualProbeInput {
  hostname: string;
  port: number;
  user: string;
  identityFileName?: string;
  identityFilePath?: string;
  proxyJump?: string;
}

export interface LaunchInput {
  runnerId: string;
  hostId: string;
  adapter: string;
  cwd: string;
  name: string;
  permissionPreset: string;
  tmux: boolean;
  prompt?: string;
  objective?: string;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
}

export type SignInToolBody = { method: 'sync_local' } | { method: 'api_key'; apiKey: string; provider?: string };

export interface ImportHostInput {
  alias: string;
  hostname: string;
  user?: string | null;
  port: number;
  proxyJump?: string;
}
