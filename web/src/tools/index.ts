// Tool setup: the readiness vocabulary and the install and sign-in actions, shared by the workspace and settings.
export { READINESS, apiKeyLabel, outcomeText, readinessOf, signInSummary, toolReportMap } from './readiness';
export type { Lamp, SetupAction, Tone } from './readiness';
export { ToolSetupActions } from './ToolSetupActions';
export { ToolchainPanel } from './ToolchainPanel';
export type { SetupApi, SetupContext, ToolSetupProps } from './useToolSetup';
