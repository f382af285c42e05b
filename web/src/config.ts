// Build-time settings and the constants derived from them once per page.
import { isDesktop } from './desktop/bridge';

export interface BuildSettings {
  controlPlaneUrl?: string;
  controlPlaneToken?: string;
  authMode?: string;
  workMode?: string;
  supabaseUrl?: string;
  supabasePublishableKey?: string;
  posthogKey?: string;
  posthogHost?: string;
  supportPhone?: string;
  githubRepositoryAccess?: string;
  dev: boolean;
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

const env = import.meta.env as Record<string, unknown>;

export const settings: BuildSettings = {
  controlPlaneUrl: text(env.UI_CONTROL_PLANE_URL),
  controlPlaneToken: text(env.UI_CONTROL_PLANE_TOKEN),
  authMode: text(env.UI_AUTH_MODE),
  workMode: text(env.UI_WORK_MODE),
  supabaseUrl: text(env.UI_SUPABASE_URL),
  supabasePublishableKey: text(env.UI_SUPABASE_PUBLISHABLE_KEY),
  posthogKey: text(env.UI_POSTHOG_KEY),
  posthogHost: text(env.UI_POSTHOG_HOST),
  supportPhone: text(env.UI_SUPPORT_PHONE),
  githubRepositoryAccess: text(env.UI_GITHUB_REPOSITORY_ACCESS),
  dev: Boolean(import.meta.env.DEV),
};

export const LOCAL_CONTROL_PLANE_URL = 'http://127.0.0.1:8678';

export function chooseBaseUrl(configured: string | undefined, dev: boolean, desktop: boolean, origin: string): string {
  if (configured) return configured.endsWith('/') ? configured.slice(0, -1) : configured;
  if (dev || desktop) return LOCAL_CONTROL_PLANE_URL;
  return origin;
}

export function isLocalUrl(url: string): boolean {
  return /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?$/.test(url);
}

export const requiresSignIn = settings.authMode === 'supabase';
export const insideDesktop = isDesktop();
export const worksLocally = insideDesktop && settings.workMode !== 'remote';
export const hosted = settings.workMode === 'remote';
export const baseUrl = chooseBaseUrl(
  settings.controlPlaneUrl,
  settings.dev,
  insideDesktop,
  typeof window === 'undefined' ? '' : window.location.origin,
);
export const scansLocally = requiresSignIn && insideDesktop && settings.workMode === 'remote';
export const controlPlaneIsLocal = isLocalUrl(baseUrl);
// Repository access through GitHub ships switched off: the interface decides this itself, so an older control
// plane that still offers GitHub cannot put a step in front of people who cannot finish it. A build turns it
// on with UI_GITHUB_REPOSITORY_ACCESS=on.
export const githubRepositoryAccess = settings.githubRepositoryAccess === 'on';
export const PRODUCT_NAME = 'Mavo';
export const VERSION: string = typeof __MAVO_VERSION__ === 'string' ? __MAVO_VERSION__ : '0.0.0';
