// The one module through which the interface talks to the control plane.
export { api } from './client';
export type { Api } from './client';
export { ApiError, installerReport, errorText, errorTextWithGuidance, machineErrorText, UNREACHABLE_TEXT } from './errors';
export { currentToken, onTokenRefused, request, setRuntimeToken } from './request';
export {
  attachTerminal, connectEvents, sendTerminalInput, sendTerminalRefresh, sendTerminalResize,
} from './socket';
export type { TerminalHandler } from './socket';
export * from './types';
