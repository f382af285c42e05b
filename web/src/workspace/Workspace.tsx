// A machine's workspace: the tab strip over its agent, terminal and editor tabs, all kept mounted.
import { useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../api/client';
import { errorText } from '../api/errors';
import type { Host, HostForward, Runner, Session } from '../api/types';
import { defaultAgent, isOffered, loadEnabledAgents } from './agents';
import { NewTabMenu } from './NewTabMenu';
import { PortChips } from './PortChips';
import { EditorTabContent } from './EditorTab';
import { AgentTabContent, TerminalTabContent } from './TabContent';
import {
  addTab, adoptSessions, bindSession, closeQuestion, forgetTabState, isLive, liveSessions, loadTabState, newTabId,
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
  const setup = useMachineSetup(host, runner, { onRunnersChanged: props.onRunnersChanged, seedForwards: props.seedForwards });

  const live = useMemo(() => liveSessions(sessions, runner), [sessions, runner]);
  useEffect(() => setState((s) => adoptSessions(s, live, dismissed.current)), [live]);
  useEffect(() => {
    if (!leaving.current) saveTabState(host.id, state);
  }, [host.id, state]);

  const byId = useMemo(() => new Map(sessions.map((s) => [s.id, s])), [sessions]);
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
  const railLabel = props.railFolded ? 'Show machines' : 'Hide machines';
  return (
    <section className="workspace" aria-label={`Workspace of ${host.alias}`}>
      <div className="tab-strip">
        <button type="button" className="rail-toggle" title={`${railLabel} (${railKey(keyStyle)})`} aria-label={railLabel} onClick={props.onToggleRail}>
          {props.railFolded ? '»' : '«'}
        </button>
        <div className="tabs" role="tablist">
          {state.tabs.map((tab, index) => {
            const title = titles.get(tab.id) ?? '';
            const session = tab.sessionId ? byId.get(tab.sessionId) : undefined;
            const lamp = tabLamp(tab, session);
            const shortcut = index < 9 ? tabKey(keyStyle, index + 1) : '';
            const active = tab.id === state.activeTabId;
            const sessionLive = isLive(session, runner);
            return (
              <div key={tab.id} className={`tab${active ? ' active' : ''}`} data-tab-kind={tab.kind}>
                <button type="button" role="tab" aria-selected={active} className="tab-button"
                  title={shortcut ? `${title} (${shortcut})` : title}
                  onClick={() => setState((s) => ({ ...s, activeTabId: tab.id }))}>
                  {tab.kind === 'agent' && <span className={`lamp${lamp === 'green' ? ' lit' : lamp ? ` ${lamp}` : ''}`} aria-hidden="true" />}
                  <span className="tab-title">{title}</span>
                  {shortcut && <kbd>{shortcut}</kbd>}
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
        <PortChips hostId={host.id} listening={runner?.listening ?? []} forwards={props.forwards} onChanged={props.onForwardsChanged} />
        <span className="tab-hint muted">{shortcutHint(state.tabs.length, keyStyle)}</span>
      </div>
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
