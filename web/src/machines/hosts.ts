// Small helpers over hosts the workspace already knows.
import type { CodingToolId, Host, HostMetadata, SshHost } from '../api/types';
import { ApiError } from '../api/errors';

export function hostHomeDirectory(host: Host): string | undefined {
  const home = host.metadata?.homeDirectory;
  return typeof home === 'string' && home !== '' ? home : undefined;
}

export function hostRepositories(host: Host): string[] {
  const repos = host.metadata?.repositories;
  return Array.isArray(repos) ? repos.filter((r): r is string => typeof r === 'string') : [];
}

export interface HostImportApi {
  importHost(input: { alias: string; hostname: string; user?: string | null; port: number; proxyJump?: string },
    metadata: HostMetadata): Promise<Host>;
  installTools(alias: string, tools: CodingToolId[]): Promise<unknown>;
}

export async function importSshHosts(
  api: Pick<HostImportApi, 'importHost'>,
  machines: readonly SshHost[],
  metadata: HostMetadata,
  track: (event: string, props: Record<string, unknown>) => void,
): Promise<Host[]> {
  const added: Host[] = [];
  for (const m of machines) {
    try {
      added.push(await api.importHost(
        { alias: m.alias, hostname: m.hostname, user: m.user ?? null, port: m.port, proxyJump: m.proxyJump },
        metadata,
      ));
      track('host_added', { source: 'ssh_config' });
    } catch (error) {
      if (error instanceof ApiError && error.code === 'host_exists') continue;
      throw error;
    }
  }
  return added;
}

// One question for the whole batch: installing software on someone's machine is theirs to agree to.
export function installQuestion(aliases: string[], toolNames: string[]): string {
  const where = aliases.length === 1 ? aliases[0] : `${aliases.length} machines (${aliases.join(', ')})`;
  return `Install your enabled agents on ${where} now?\n\n${toolNames.map((n) => `• ${n}`).join('\n')}\n\nYou can also install them later from the machine's menu.`;
}

export function preinstallAgents(
  api: Pick<HostImportApi, 'installTools'>,
  alias: string,
  tools: CodingToolId[],
  ask?: (question: string) => boolean,
  toolName: (id: string) => string = (id) => id,
): void {
  if (tools.length === 0) return;
  if (ask && !ask(installQuestion([alias], tools.map(toolName)))) return;
  api.installTools(alias, tools).catch((error: unknown) => {
    console.warn(`Agent pre-install on ${alias} did not finish`, error);
  });
}
