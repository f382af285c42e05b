export interface ProbeOptions {
  /** Time bound of every command the probe runs, in seconds (default 10). */
  timeoutSeconds?: number;
  /** Keep the account identity in claude's status JSON (default false: redacted). */
  includeAccount?: boolean;
  /** Also run diagnostic commands (default false). */
  deep?: boolean;
}
export function buildProbeScript(options?: ProbeOptions): string;
/** `.mavo/env.d/<id>.env`, relative to the home directory: the file the "env_file" strategy writes. */
export function toolEnvFile(id: string): string;
