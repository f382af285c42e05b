// A machine's workspace: the tab strip over its agent, terminal and editor tabs, all kept mounted.
import { useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../api/client';
import { errorText } from '../api/errors';
import type { Host, HostForward, Runner, Session } from '../api/types';
import { defaultAgent, isOffered, loadEnabledAgents } from './agents';
import { menuPosition, NewTabMenu } from './NewTabMenu';
import { chipCapacity, PortChips } from './PortChips';
import { baseUrl } from '../config';
import { ownPorts } from '../machines/machineNames';
import { useNarrow, useWidth } from '../shell/useNarrow';
import { EditorTabContent } from './EditorTab';
import { AgentTabContent, TerminalTabContent } from './TabContent';
import {
  addTab, adoptSessions, bindSession, closeQuestion, forgetTabState, isEnded, isLive, liveSessions, loadTabState, newTabId,
  removeTab, saveTabState, shortcutHint, tabLamp, tabTitle, unboundLive, type TabState, type WorkspaceTab,
} from './tabs';
import { useMachineSetup } from './useMachineSetup';
import { currentKeyStyle, railKey, tabKey, workspaceKeyAction } from '../shell/platform';
import './workspace.css';

export { workspaceKeyAction };

export interface WorkspaceProps {
  host: Host;
  runner: Runner | undefined;
  sessions: Session[];
  forwards: HostForward[];
  railFolded: boolean;
  onToggleRail: () => void;
  onLeave: () => void;
  onForwardsChanged: (forwards: HostForward[]) => void;
  seedForwards: () => void;
  onSessionCreated: (session: Session) => void;
  onStopFailed: (text: string) => void;
  onRunnersChanged: () => void;
  // Answers whether the person agreed; a dialog of the shell's choosing.
  confirm?: (question: string) => boolean;
}

// Below this strip width the shortcut hint gives its room to tabs and ports.
const HINT_MIN_WIDTH = 1000;
const WIDE_STRIP = 1500;

function TabListMenu(props: {
  anchor: DOMRect;
  tabs: WorkspaceTab[];
  titles: Map<string, string>;
  activeTabId: string | null;
  onPick: (id: string) => void;
  onCloseTab: (tab: WorkspaceTab) => void;
  onDismiss: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const { onDismiss } = props;
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onDismiss();
    };
    // Capture phase, and marked handled: Escape closes the menu, not the workspace.
    const escape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      onDismiss();
    };
    window.addEventListener('mousedown', outside, true);
    window.addEventListener('keydown', escape, true);
    return () => {
      window.removeEventListener('mousedown', outside, true);
      window.removeEventListener('keydown', escape, true);
    };
  }, [onDismiss]);
  const pos = menuPosition(props.anchor, window.innerWidth);
  return (
    <div ref={ref} className="tab-menu plate" role="menu" aria-label="Open tabs" style={{ left: pos.left, top: pos.top }}>
      {props.tabs.map((tab) => {
        const title = props.titles.get(tab.id) ?? '';
        return (
          <div key={tab.id} className="tab-menu-row">
            <button type="button" role="menuitemradio" aria-checked={tab.id === props.activeTabId} className="menu-item"
              onClick={() => props.onPick(tab.id)}>
              <span className="menu-label">{title}</span>
            </button>
            <button type="button" className="tab-close" aria-label={`Close ${title} tab`} onClick={() => props.onCloseTab(tab)}>
              ×
            </button>
          </div>
        );
      })}
    </div>
  );
}

export function Workspace(props: WorkspaceProps) {
  const { host, runner } = props;
  const sessions = useMemo(() => props.sessions.filter((s) => s.hostId === host.id), [props.sessions, host.id]);
  const enabled = useMemo(() => loadEnabledAgents(), []);
  const fallback = defaultAgent(enabled, host.metadata.defaultTool);
  const [state, setState] = useState<TabState>(() => loadTabState(host.id, fallback));
  const [menu, setMenu] = useState<DOMRect | null>(null);
  const dismissed = useRef(new Set<string>());
  const leaving = useRef(false);
  const plusRef = useRef<HTMLButtonElement>(null);
  const stripRef = useRef<HTMLDivElement>(null);
  const tabsRef = useRef<HTMLDivElement>(null);
  const stripWidth = useWidth(stripRef);
  const narrow = useNarrow();
  const [tabList, setTabList] = useState<DOMRect | null>(null);
  const hiddenPorts = useMemo(
    () => ownPorts(host, [baseUrl, typeof window === 'undefined' ? '' : window.location.origin]),
    [host],
  );
  const setup = useMachineSetup(host, runner, { onRunnersChanged: props.onRunnersChanged, seedForwards: props.seedForwards });

  const live = useMemo(() => liveSessions(sessions, runner), [sessions, runner]);
  useEffect(() => setState((s) => adoptSessions(s, live, dismissed.current)), [live]);
  useEffect(() => {
    if (!leaving.current) saveTabState(host.id, state);
  }, [host.id, state]);

  // A bound session that drops out of the list has ended: its tab keeps the last screen rather than a spinner.
  const lastSeen = useRef(new Map<string, Session>());
  const byId = useMemo(() => {
    const map = new Map(sessions.map((s) => [s.id, s]));
    for (const s of sessions) lastSeen.current.set(s.id, s);
    for (const tab of state.tabs) {
      const last = tab.sessionId && !map.has(tab.sessionId) ? lastSeen.current.get(tab.sessionId) : undefined;
      if (last) map.set(last.id, isEnded(last.status) ? last : { ...last, status: 'stopped' });
    }
    return map;
  }, [sessions, state.tabs]);
  const unbound = unboundLive(state, live);
  const waitingToAdopt = (adapter: string | undefined) =>
    unbound.some((s) => s.adapter === adapter && !dismissed.current.has(s.id));
  const titles = new Map(state.tabs.map((t) => [t.id, tabTitle(t, state.tabs, fallback)]));

  const open = (tab: Omit<WorkspaceTab, 'id'>) => {
    setMenu(null);
    setState((s) => addTab(s, { id: newTabId(), ...tab }));
  };
  const openSession = (session: Session) => {
    if (session.adapter === 'shell') open({ kind: 'terminal', sessionId: session.id });
    else open({ kind: 'agent', adapter: isOffered(session.adapter) ? session.adapter : fallback, sessionId: session.id });
  };

  const close = (tab: WorkspaceTab) => {
    const title = titles.get(tab.id) ?? '';
    const session = tab.sessionId ? byId.get(tab.sessionId) : undefined;
    const sessionLive = isLive(session, runner);
    if (sessionLive) {
      const ask = props.confirm ?? ((q: string) => window.confirm(q));
      if (!ask(closeQuestion(tab, title, host.alias))) return;
    }
    if (tab.sessionId) dismissed.current.add(tab.sessionId);
    if (session && sessionLive) {
      api.control(session.id, 'terminate').catch((caught) =>
        props.onStopFailed(`${title} on ${host.alias} may still be running · ${errorText(caught)}`),
      );
    }
    if (state.tabs.length === 1) {
      leaving.current = true;
      forgetTabState(host.id);
      props.onLeave();
      return;
    }
    setState((s) => removeTab(s, tab.id));
  };

  const keys = useRef({ state, setMenu, setState });
  keys.current = { state, setMenu, setState };
  useEffect(() => {
    // Capture phase: the shortcuts work while the terminal has the keyboard, which stops what it handles.
    const onKey = (e: KeyboardEvent) => {
      const action = workspaceKeyAction(e);
      if (!action) return;
      const k = keys.current;
      if (action.kind === 'menu') {
        e.preventDefault();
        e.stopPropagation();
        const box = plusRef.current?.getBoundingClientRect();
        if (box) k.setMenu(box);
        return;
      }
      const target = k.state.tabs[action.index];
      if (!target) return;
      e.preventDefault();
      e.stopPropagation();
      k.setState((s) => ({ ...s, activeTabId: target.id }));
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  const keyStyle = currentKeyStyle();
  const keyStyleShowsShortcuts = (width: number) => keyStyle.mac || width >= WIDE_STRIP;
  // The active tab stays in sight in a strip that scrolls.
  useEffect(() => {
    const active = tabsRef.current?.querySelector<HTMLElement>('.tab.active');
    if (active && typeof active.scrollIntoView === 'function') active.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [state.activeTabId, stripWidth]);

  // The room the tabs need before any port gets a chip: the first few tabs whole, the hint when it shows.
  const tabShortcutsShown = keyStyleShowsShortcuts(stripWidth);
  const tabsRoom = narrow
    ? 160
    : Math.min(state.tabs.length, 5) * (tabShortcutsShown ? 190 : 135) + (stripWidth >= HINT_MIN_WIDTH ? 250 : 0);
  const railLabel = props.railFolded ? 'Show machines' : 'Hide machines';
  return (
    <section className="workspace" aria-label={`Workspace of ${host.alias}`}>
      <div className={`tab-strip${narrow ? ' narrow' : ''}`} ref={stripRef}>
        <button type="button" className="rail-toggle" title={`${railLabel} (${railKey(keyStyle)})`} aria-label={railLabel} onClick={props.onToggleRail}>
          {narrow ? '☰' : props.railFolded ? '»' : '«'}
        </button>
        {narrow && (
          <button type="button" className="tab-list-button" aria-haspopup="menu" aria-expanded={tabList !== null}
            aria-label={`Tabs: ${titles.get(state.activeTabId ?? '') ?? ''}`}
            onClick={(e) => setTabList(tabList ? null : e.currentTarget.getBoundingClientRect())}>
            <span className="tab-title">{titles.get(state.activeTabId ?? '') ?? ''}</span>
            <span className="muted">{state.tabs.length > 1 ? ` · ${state.tabs.length} tabs` : ''} ▾</span>
          </button>
        )}
        <div className="tabs" role="tablist" ref={tabsRef} hidden={narrow}>
          {state.tabs.map((tab, index) => {
            const title = titles.get(tab.id) ?? '';
            const session = tab.sessionId ? byId.get(tab.sessionId) : undefined;
            const lamp = tabLamp(tab, session);
            const shortcut = index < 9 ? tabKey(keyStyle, index + 1) : '';
            // Words like Alt+Shift+2 cost a tab its title: beside the title only where there is room.
            const shortcutShown = shortcut !== '' && tabShortcutsShown;
            const active = tab.id === state.activeTabId;
            const sessionLive = isLive(session, runner);
            return (
              <div key={tab.id} className={`tab${active ? ' active' : ''}`} data-tab-kind={tab.kind}>
                <button type="button" role="tab" aria-selected={active} className="tab-button"
                  title={shortcut ? `${title} (${shortcut})` : title}
                  onClick={() => setState((s) => ({ ...s, activeTabId: tab.id }))}>
                  {tab.kind === 'agent' && <span className={`lamp${lamp === 'green' ? ' lit' : lamp ? ` ${lamp}` : ''}`} aria-hidden="true" />}
                  <span className="tab-title">{title}</span>
                  {shortcutShown && <kbd>{shortcut}</kbd>}
                </button>
                <button type="button" className="tab-close" aria-label={`Close ${title} tab`}
                  title={sessionLive ? 'Close tab and stop its session (asks first)' : 'Close tab'} onClick={() => close(tab)}>
                  ×
                </button>
              </div>
            );
          })}
        </div>
        <button type="button" className="new-tab" ref={plusRef} aria-label="New tab" title="New tab"
          onClick={(e) => setMenu(menu ? null : e.currentTarget.getBoundingClientRect())}>
          +
        </button>
        <PortChips hostId={host.id} listening={runner?.listening ?? []} forwards={props.forwards} onChanged={props.onForwardsChanged}
          hidden={hiddenPorts} capacity={stripWidth > 0 ? chipCapacity(stripWidth, tabsRoom) : undefined} />
        {!narrow && stripWidth >= HINT_MIN_WIDTH && <span className="tab-hint muted">{shortcutHint(state.tabs.length, keyStyle)}</span>}
      </div>
      {tabList && (
        <TabListMenu anchor={tabList} tabs={state.tabs} titles={titles} activeTabId={state.activeTabId}
          onPick={(id) => {
            setTabList(null);
            setState((s) => ({ ...s, activeTabId: id }));
          }}
          onCloseTab={(tab) => {
            setTabList(null);
            close(tab);
          }}
          onDismiss={() => setTabList(null)} />
      )}
      {menu && (
        <NewTabMenu anchor={menu} agents={enabled} scan={setup.scan} running={unbound}
          onAgent={(adapter) => open({ kind: 'agent', adapter })}
          onEditor={() => open({ kind: 'editor' })}
          onTerminal={() => open({ kind: 'terminal' })}
          onSession={openSession}
          onClose={() => setMenu(null)} />
      )}
      <div className="tab-panes">
        {state.tabs.map((tab) => {
          const visible = tab.id === state.activeTabId;
          const session = tab.sessionId ? byId.get(tab.sessionId) : undefined;
          const common = {
            tab,
            title: titles.get(tab.id) ?? '',
            host,
            runner,
            session,
            live: isLive(session, runner),
            visible,
            setup,
            adoptable: waitingToAdopt(tab.adapter),
            onLaunched: (tabId: string, created: Session) => {
              props.onSessionCreated(created);
              setState((s) => bindSession(s, tabId, created.id));
            },
          };
          return (
            <div key={tab.id} className="tab-pane" hidden={!visible} role="tabpanel" aria-label={common.title}>
              {tab.kind === 'terminal' && <TerminalTabContent {...common} />}
              {tab.kind === 'agent' && <AgentTabContent {...common} />}
              {tab.kind === 'editor' && <EditorTabContent host={host} visible={visible} />}
            </div>
          );
        })}
      </div>
    </section>
  );
}
