// The tool catalogue as the interface reads it; the data itself lives in catalog/tools.json, shared with the
// control plane's build.
import catalog from '../../../catalog/tools.json' with { type: 'json' };

export type PermissionPreset = 'read_only' | 'edit_with_approval' | 'development' | 'autonomous';
export type ApiKeyStrategy = 'claude_helper' | 'codex_auth_json' | 'opencode_auth_json' | 'env_file' | 'unsupported';

export interface CredentialFile {
  path: string;
  darwinKeychainService?: string;
  impliesLogin?: boolean;
}

export interface ToolDefinition {
  id: string;
  displayName: string;
  shortLabel: string;
  executable: string;
  knownPaths: string[];
  configPaths: string[];
  installGuidance: string;
  authGuidance: string;
  install: { requires: string[]; script: string };
  credentialFiles: CredentialFile[];
  apiKey: {
    envName: string;
    strategy: ApiKeyStrategy;
    postAuthJsonMerges?: { path: string; patch: Record<string, unknown> }[];
    providerPattern?: boolean;
  };
  launch: {
    permissionArgs: Record<PermissionPreset, string[]>;
    modelFlag?: string;
    promptAsPositional: boolean;
    resume: boolean;
    nativeApprovals: boolean;
    baseArgs: string[];
  };
  authEnvVars: string[];
}

export const allToolDefinitions: readonly ToolDefinition[] = catalog.tools as ToolDefinition[];
export const allToolIds: readonly string[] = allToolDefinitions.map((t) => t.id);
export const toolIds: readonly string[] = catalog.offeredToolIds;
export const toolDefinitions: readonly ToolDefinition[] = allToolDefinitions.filter((t) => toolIds.includes(t.id));
export const retiredToolDefinitions: readonly ToolDefinition[] = allToolDefinitions.filter(
  (t) => !toolIds.includes(t.id),
);
export const runnerPathDirs: readonly string[] = catalog.runnerPathDirs;
export const provisionableRequirements: readonly string[] = catalog.provisionableRequirements;

export function toolDefinition(id: string): ToolDefinition | undefined {
  return allToolDefinitions.find((t) => t.id === id);
}
