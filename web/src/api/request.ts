// The credential and the one request function behind every control plane call.
import { baseUrl, settings } from '../config';
import { ApiError } from './errors';

let configuredToken = settings.controlPlaneToken ?? '';

export function currentToken(): string {
  return configuredToken;
}

export function setRuntimeToken(token: string): void {
  configuredToken = token;
}

// The control plane's answer to a credential it does not know. Anything else (a machine's SSH refusal, a
// sign-in at a provider) is not about this page's token.
export function isTokenRefusal(status: number, code: string): boolean {
  return status === 401 && code === 'unauthorized';
}

const refusalListeners = new Set<(token: string) => void>();

// Called with the refused token, once per refusal; a refusal of a token already replaced is not reported.
export function onTokenRefused(listener: (token: string) => void): () => void {
  refusalListeners.add(listener);
  return () => refusalListeners.delete(listener);
}

export function reportTokenRefused(token: string): void {
  if (token === '' || token !== configuredToken) return;
  for (const listener of [...refusalListeners]) listener(token);
}

// Features a control plane may not offer at all (answered 501). Asked once per page load, then known.
const OPTIONAL_FEATURES: [RegExp, string][] = [
  [/^\/v1\/vms(?:[/?]|$)/, 'vms'],
  [/^\/v1\/aws(?:[/?]|$)/, 'aws'],
  [/^\/v1\/billing(?:[/?]|$)/, 'billing'],
];
const notOffered = new Set<string>();

export function featureOf(path: string): string | null {
  for (const [pattern, feature] of OPTIONAL_FEATURES) if (pattern.test(path)) return feature;
  return null;
}

export function featureOffered(feature: string): boolean {
  return !notOffered.has(feature);
}

export function forgetFeatureAnswersForTests(): void {
  notOffered.clear();
}

export interface RequestOptions {
  method?: string;
  body?: unknown;
  headers?: Record<string, string>;
  timeoutMs?: number;
}

function timeoutSignal(ms: number | undefined): AbortSignal | undefined {
  if (!ms) return undefined;
  if (typeof AbortSignal === 'undefined' || typeof AbortSignal.timeout !== 'function') return undefined;
  return AbortSignal.timeout(ms);
}

interface ErrorEnvelope {
  error?: { code?: unknown; message?: unknown; details?: { guidance?: unknown } & Record<string, unknown> };
}

export async function request<T>(path: string, options: RequestOptions = {}): Promise<T> {
  const feature = featureOf(path);
  if (feature && notOffered.has(feature)) {
    throw new ApiError('This control plane does not offer this feature.', 'not_implemented', 501);
  }
  const signal = timeoutSignal(options.timeoutMs);
  const hasBody = options.body !== undefined;
  const headers: Record<string, string> = {};
  if (hasBody) headers['content-type'] = 'application/json';
  const token = configuredToken;
  if (token !== '') headers.authorization = `Bearer ${token}`;
  Object.assign(headers, options.headers);

  let status: number;
  let text: string;
  try {
    const response = await fetch(`${baseUrl}${path}`, {
      method: options.method ?? 'GET',
      headers,
      body: hasBody ? JSON.stringify(options.body) : undefined,
      signal,
    });
    status = response.status;
    text = await response.text();
  } catch (caught) {
    // The signal decides, not the kind of failure: engines differ in what an aborted request raises.
    if (signal?.aborted && options.timeoutMs) {
      const seconds = Math.round(options.timeoutMs / 1000);
      throw new ApiError(
        `The machine did not answer within ${seconds} seconds — check that it is reachable and try again.`,
        'request_timeout',
        0,
      );
    }
    throw caught;
  }

  const parsed: unknown = text === '' ? {} : JSON.parse(text);
  if (status < 200 || status > 299) {
    const envelope = (parsed && typeof parsed === 'object' ? parsed : {}) as ErrorEnvelope;
    const error = envelope.error && typeof envelope.error === 'object' ? envelope.error : undefined;
    const message = typeof error?.message === 'string' && error.message !== '' ? error.message : `Request failed with status ${status}`;
    const code = typeof error?.code === 'string' && error.code !== '' ? error.code : 'request_failed';
    const guidance = typeof error?.details?.guidance === 'string' ? error.details.guidance : undefined;
    if (isTokenRefusal(status, code)) reportTokenRefused(token);
    if (status === 501 && feature) notOffered.add(feature);
    const details = error?.details && typeof error.details === 'object' && !Array.isArray(error.details) ? error.details : undefined;
    throw new ApiError(message, code, status, guidance, details);
  }
  return parsed as T;
}
