// The interface's persisted keys, and reads and writes that survive storage being absent or full.

export const KEYS = {
  profileName: 'mavo.profileName',
  profileEmail: 'mavo.profileEmail',
  accountId: 'mavo.accountId',
  onboardingComplete: 'mavo.onboardingComplete',
  railCollapsed: 'mavo.railCollapsed',
  awsConsent: 'mavo.awsConsent',
  enabledAgents: 'mavo.enabledAgents',
  workspaceTabsPrefix: 'mavo.workspaceTabs.',
  tmuxSessions: 'mavo.tmuxSessions',
  machineReachability: 'mavo.machineReachability',
  analyticsOptOut: 'mavo.analytics.opt-out',
  updateManifest: 'mavo.updateManifest',
  updateCheckedAt: 'mavo.updateCheckedAt',
  updateDismissed: 'mavo.updateDismissed',
} as const;

export const ONBOARDING_MARKER = 'v1';

// Values that belong to a person rather than to the computer.
export const PERSONAL_KEYS = [KEYS.onboardingComplete, KEYS.profileName, KEYS.awsConsent, KEYS.enabledAgents];

function store(): Storage | undefined {
  try {
    return typeof window === 'undefined' ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

export function readKey(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // Preferences are a convenience; a full or blocked storage must not break the page.
  }
}

export function removeKey(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // as above
  }
}

// Number of tabs stored for a machine's workspace; unreadable state counts as none.
export function storedTabCount(hostId: string): number {
  const raw = readKey(KEYS.workspaceTabsPrefix + hostId);
  if (!raw) return 0;
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!parsed || typeof parsed !== 'object') return 0;
    const tabs = (parsed as { tabs?: unknown }).tabs;
    return Array.isArray(tabs) ? tabs.length : 0;
  } catch {
    return 0;
  }
}

// Workspaces announce their tab count as they save it, so the rail shows the count of what is open now.
const tabCountListeners = new Set<() => void>();
let tabCountVersion = 0;

export function announceTabCount(): void {
  tabCountVersion += 1;
  for (const listener of [...tabCountListeners]) listener();
}

export function subscribeTabCounts(listener: () => void): () => void {
  tabCountListeners.add(listener);
  return () => tabCountListeners.delete(listener);
}

export function tabCountsVersion(): number {
  return tabCountVersion;
}
