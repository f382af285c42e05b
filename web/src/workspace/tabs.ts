// Tab state of one machine's workspace: pure updates, restoration from storage, titles, lamps, adoption.
import type { AgentStatus, Runner, Session } from '../api/types';
import { ENDED_STATUSES } from '../api/types';
import { announceTabCount, KEYS, readKey, removeKey, writeKey } from '../state/storage';
import { agentLabel, isOffered } from './agents';
import { newTabKey, tabRangeKey, type KeyStyle } from '../shell/platform';

export type TabKind = 'agent' | 'editor' | 'terminal';

export interface WorkspaceTab {
  id: string;
  kind: TabKind;
  adapter?: string;
  sessionId?: string;
}

export interface TabState {
  tabs: WorkspaceTab[];
  activeTabId: string | null;
}

export const newTabId = (): string =>
  typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : `tab-${Math.random().toString(16).slice(2)}-${Date.now().toString(16)}`;

export function storageKey(hostId: string): string {
  return KEYS.workspaceTabsPrefix + hostId;
}

export function restoreTabs(raw: string | null): TabState | null {
  if (!raw) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== 'object') return null;
  const { tabs, activeTabId } = parsed as { tabs?: unknown; activeTabId?: unknown };
  if (!Array.isArray(tabs)) return null;
  const kept: WorkspaceTab[] = [];
  for (const t of tabs) {
    if (!t || typeof t !== 'object') continue;
    const { id, kind, adapter, sessionId } = t as Record<string, unknown>;
    if (typeof id !== 'string' || id === '') continue;
    const session = typeof sessionId === 'string' && sessionId !== '' ? { sessionId } : {};
    if (kind === 'editor' || kind === 'terminal') kept.push({ id, kind, ...session });
    else if (kind === 'agent' && typeof adapter === 'string' && isOffered(adapter)) kept.push({ id, kind, adapter, ...session });
  }
  if (kept.length === 0) return null;
  const active = kept.some((t) => t.id === activeTabId) ? (activeTabId as string) : kept[0].id;
  return { tabs: kept, activeTabId: active };
}

export function loadTabState(hostId: string, defaultAdapter: string): TabState {
  const restored = restoreTabs(readKey(storageKey(hostId)));
  if (restored) return restored;
  const tab: WorkspaceTab = { id: newTabId(), kind: 'agent', adapter: defaultAdapter };
  return { tabs: [tab], activeTabId: tab.id };
}

export function saveTabState(hostId: string, state: TabState): void {
  writeKey(storageKey(hostId), JSON.stringify(state));
  announceTabCount();
}

export function forgetTabState(hostId: string): void {
  removeKey(storageKey(hostId));
}

export function tabTitle(tab: WorkspaceTab, tabs: WorkspaceTab[], defaultAdapter: string): string {
  if (tab.kind === 'editor') return 'Editor';
  if (tab.kind === 'terminal') return 'Terminal';
  const adapter = isOffered(tab.adapter) ? tab.adapter! : defaultAdapter;
  const same = tabs.filter((t) => t.kind === 'agent' && (isOffered(t.adapter) ? t.adapter : defaultAdapter) === adapter);
  const label = agentLabel(adapter);
  if (same.length < 2) return label;
  return `${label} ${same.findIndex((t) => t.id === tab.id) + 1}`;
}

export type Lamp = 'attention' | 'amber' | 'green' | null;

export function tabLamp(tab: WorkspaceTab, session: Session | undefined): Lamp {
  if (tab.kind !== 'agent' || !session) return null;
  if (session.status === 'waiting_input' || session.status === 'waiting_approval') return 'attention';
  if (session.status === 'failed') return 'amber';
  if (session.status === 'completed' || session.status === 'stopped') return null;
  return 'green';
}

export function isEnded(status: AgentStatus): boolean {
  return ENDED_STATUSES.includes(status);
}

// Live: not ended, and owned by the machine's connected runner.
export function isLive(session: Session | undefined, runner: Runner | undefined): boolean {
  if (!session || isEnded(session.status)) return false;
  return !!runner && runner.status === 'connected' && session.runnerId === runner.id;
}

export function liveSessions(sessions: Session[], runner: Runner | undefined): Session[] {
  return sessions
    .filter((s) => isLive(s, runner))
    .sort((a, b) => (Date.parse(b.lastActivityAt ?? '') || 0) - (Date.parse(a.lastActivityAt ?? '') || 0));
}

// Binds live sessions to agent tabs without one, in tab order, most recently active first.
export function adoptSessions(state: TabState, live: Session[], dismissed: ReadonlySet<string>): TabState {
  const bound = new Set(state.tabs.map((t) => t.sessionId).filter((id): id is string => !!id));
  let changed = false;
  const tabs = state.tabs.map((tab) => {
    if (tab.kind !== 'agent' || tab.sessionId) return tab;
    const pick = live.find((s) => s.adapter === tab.adapter && !bound.has(s.id) && !dismissed.has(s.id));
    if (!pick) return tab;
    bound.add(pick.id);
    changed = true;
    return { ...tab, sessionId: pick.id };
  });
  return changed ? { ...state, tabs } : state;
}

export function unboundLive(state: TabState, live: Session[]): Session[] {
  const bound = new Set(state.tabs.map((t) => t.sessionId));
  return live.filter((s) => !bound.has(s.id));
}

export function addTab(state: TabState, tab: WorkspaceTab): TabState {
  return { tabs: [...state.tabs, tab], activeTabId: tab.id };
}

export function bindSession(state: TabState, tabId: string, sessionId: string): TabState {
  return { ...state, tabs: state.tabs.map((t) => (t.id === tabId ? { ...t, sessionId } : t)) };
}

// Removes a tab; the one to its left (or the new first) becomes active when it was the active one.
export function removeTab(state: TabState, tabId: string): TabState {
  const index = state.tabs.findIndex((t) => t.id === tabId);
  if (index < 0) return state;
  const tabs = state.tabs.filter((t) => t.id !== tabId);
  if (state.activeTabId !== tabId) return { tabs, activeTabId: state.activeTabId };
  const next = tabs[Math.max(index - 1, 0)];
  return { tabs, activeTabId: next ? next.id : null };
}

export function closeQuestion(tab: WorkspaceTab, title: string, alias: string): string {
  const subject = tab.kind === 'terminal' ? 'this terminal session' : `the ${title} agent`;
  return `Close this tab and stop ${subject}? Everything it is running on ${alias} will be terminated.`;
}

// "tmux: mavo-" and the first 8 characters of the id without its "session_" prefix, as the runner names it.
export function tmuxName(sessionId: string): string {
  const bare = sessionId.startsWith('session_') ? sessionId.slice('session_'.length) : sessionId;
  return `mavo-${bare.slice(0, 8)}`;
}

export function elapsedLabel(startedAt: string | undefined, now: number): string {
  const start = Date.parse(startedAt ?? '');
  if (!Number.isFinite(start) || start > now) return '';
  const seconds = Math.floor((now - start) / 1000);
  const days = Math.floor(seconds / 86_400);
  const hours = Math.floor((seconds % 86_400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m`;
  return `${seconds}s`;
}

export function shortenHome(path: string, home: string | undefined): string {
  if (!home || home === '/') return path;
  const bare = home.endsWith('/') ? home.slice(0, -1) : home;
  if (path === bare) return '~';
  if (path.startsWith(`${bare}/`)) return `~${path.slice(bare.length)}`;
  return path;
}

export function shortcutHint(count: number, style: KeyStyle = { mac: true, browser: false }): string {
  return `${tabRangeKey(style, count)} · ${newTabKey(style)} new tab`;
}
