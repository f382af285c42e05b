// The tool catalogue and the toolchain probe, shared by the interface and (through its build) the control plane.
export * from './catalog';
export { buildProbeScript, toolEnvFile } from './probe.js';
export type { ProbeOptions } from './probe.js';
