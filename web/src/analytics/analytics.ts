// Product analytics as a boundary: a closed list of events with enumerated properties, loaded on first use
// and inert where the build carries no analytics settings or the person opted out.
import { insideDesktop, settings, VERSION } from '../config';
import type { Session } from '../api/types';
import { ApiError } from '../api/errors';
import { scrubValue } from './scrub';

export const ANALYTICS_EVENTS = [
  'app_opened', 'signed_in', 'setup_completed', 'host_added', 'machine_removed', 'persistent_sessions_enabled',
  'persistent_sessions_failed', 'enabled_agents_installed', 'agent_session_started', 'agents_survived', 'vm_launched',
  'vm_launch_failed', 'port_forward_created', 'port_forward_removed', 'workspace_file_saved', 'app_uninstalled',
] as const;
export type AnalyticsEvent = (typeof ANALYTICS_EVENTS)[number];
export type AnalyticsProperties = Record<string, string | number | boolean>;

export const OPT_OUT_KEY = 'mavo.analytics.opt-out';

// The part of the analytics client this module uses.
export interface AnalyticsClient {
  init(key: string, config: Record<string, unknown>): unknown;
  capture(event: string, properties?: AnalyticsProperties): unknown;
  identify(id: string, personProperties?: Record<string, string>): unknown;
  reset(): unknown;
  opt_out_capturing(): unknown;
  opt_in_capturing(): unknown;
}

export interface AnalyticsOptions {
  key?: string;
  host?: string;
  storage: () => Storage | undefined;
  load: () => Promise<AnalyticsClient>;
  pageOpenedAt: number;
}

export function clientConfig(host: string): Record<string, unknown> {
  return {
    api_host: host,
    autocapture: false,
    disable_session_recording: true,
    capture_pageview: false,
    capture_pageleave: false,
    capture_heatmaps: false,
    capture_dead_clicks: false,
    capture_performance: false,
    capture_exceptions: false,
    disable_surveys: true,
    disable_external_dependency_loading: true,
    advanced_disable_toolbar_metrics: true,
    person_profiles: 'identified_only',
    before_send: (event: { properties?: unknown; $set?: unknown; $set_once?: unknown } | null) => {
      if (!event) return event;
      event.properties = scrubValue(event.properties);
      if (event.$set !== undefined) event.$set = scrubValue(event.$set);
      if (event.$set_once !== undefined) event.$set_once = scrubValue(event.$set_once);
      return event;
    },
  };
}

export function createAnalytics(options: AnalyticsOptions) {
  const enabled = Boolean(options.key && options.host);
  let memoryOptOut: boolean | undefined;
  let client: AnalyticsClient | undefined;
  let loading = false;
  let failed = false;
  let queue: ((c: AnalyticsClient) => void)[] = [];
  let survivorsReported = false;

  function storedOptOut(): boolean {
    if (memoryOptOut !== undefined) return memoryOptOut;
    try {
      return options.storage()?.getItem(OPT_OUT_KEY) === '1';
    } catch {
      return false;
    }
  }

  // Runs work against the client, loading it once; a client that cannot load is not the app's failure.
  function withClient(work: (c: AnalyticsClient) => void, ignoreOptOut = false): void {
    if (!enabled || failed) return;
    if (!ignoreOptOut && storedOptOut()) return;
    if (client) {
      work(client);
      return;
    }
    queue.push(work);
    if (loading) return;
    loading = true;
    options.load().then(
      (loaded) => {
        loaded.init(options.key!, clientConfig(options.host!));
        client = loaded;
        const pending = queue;
        queue = [];
        for (const run of pending) run(loaded);
      },
      () => {
        failed = true;
        queue = [];
      },
    );
  }

  function capture(event: AnalyticsEvent, properties?: AnalyticsProperties): void {
    if (!(ANALYTICS_EVENTS as readonly string[]).includes(event)) return;
    withClient((c) => {
      // A stop requested while loading still holds for calls queued before it.
      if (!storedOptOut()) c.capture(event, properties);
    });
  }

  return {
    enabled,
    capture,
    identify(accountId: string, email?: string): void {
      withClient((c) => c.identify(accountId, email ? { email } : undefined));
    },
    resetIdentity(): void {
      withClient((c) => c.reset());
    },
    optedOut(): boolean {
      return enabled && storedOptOut();
    },
    setOptOut(flag: boolean): void {
      try {
        const storage = options.storage();
        if (flag) storage?.setItem(OPT_OUT_KEY, '1');
        else storage?.removeItem(OPT_OUT_KEY);
        memoryOptOut = undefined;
      } catch {
        memoryOptOut = flag;
      }
      if (flag) client?.opt_out_capturing();
      else withClient((c) => c.opt_in_capturing());
    },
    reportSurvivors(sessions: Session[]): void {
      if (survivorsReported) return;
      survivorsReported = true;
      const ages: number[] = [];
      for (const session of sessions) {
        if (session.endedAt || !session.startedAt) continue;
        const age = options.pageOpenedAt - Date.parse(session.startedAt);
        if (Number.isFinite(age) && age > 0) ages.push(age);
      }
      if (ages.length === 0) return;
      capture('agents_survived', { count: ages.length, oldestMinutes: Math.round(Math.max(...ages) / 60_000) });
    },
  };
}

export type Analytics = ReturnType<typeof createAnalytics>;

export function buildProperties(): AnalyticsProperties {
  return {
    version: VERSION,
    authMode: settings.authMode ?? 'token',
    workMode: settings.workMode ?? 'local',
    surface: insideDesktop ? 'desktop' : 'browser',
  };
}

export const analytics = createAnalytics({
  key: settings.posthogKey,
  host: settings.posthogHost,
  storage: () => (typeof window === 'undefined' ? undefined : window.localStorage),
  // Written against the raw setting so a build without analytics drops the client entirely.
  load: async () => {
    if (!import.meta.env.UI_POSTHOG_KEY) throw new Error('analytics are not part of this build');
    return (await import('posthog-js')).default as unknown as AnalyticsClient;
  },
  pageOpenedAt: Date.now(),
});

// The failure reason is the control plane's code; never its message, which names regions and accounts.
export function vmLaunchFailureReason(caught: unknown): string {
  if (caught instanceof ApiError && caught.status !== 0 && caught.code !== '') return caught.code;
  return 'unknown';
}
