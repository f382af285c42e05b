// What a terminal tab and an agent tab show: their terminal pane once bound, else where they are on the way.
import { useEffect, useRef, useState } from 'react';
import { api } from '../api/client';
import { errorText, errorTextWithGuidance, installerReport } from '../api/errors';

type InstallerReport = NonNullable<ReturnType<typeof installerReport>>;
import type { Host, LaunchInput, Runner, Session } from '../api/types';
import { analytics } from '../analytics/analytics';
import { loadTmuxDefault } from '../terminal/tmuxDefault';
import { agentLabel, isToolReady, readinessOf, readinessPresentation } from './agents';
import { agentPlan, terminalPlan, workingDirectory, type Plan } from './plans';
import { SignInStep } from './SignInStep';
import { TerminalPane } from './TerminalPane';
import { STEP_LIMIT_MS, type MachineSetup } from './useMachineSetup';
import type { WorkspaceTab } from './tabs';

export interface TabContentProps {
  tab: WorkspaceTab;
  title: string;
  host: Host;
  runner: Runner | undefined;
  session: Session | undefined;
  live: boolean;
  visible: boolean;
  setup: MachineSetup;
  // A live session of this tab's tool that is not dismissed and not bound: the tab waits to adopt it.
  adoptable: boolean;
  onLaunched: (tabId: string, session: Session) => void;
}

function useLaunch(tabId: string, plan: () => Plan, onLaunched: TabContentProps['onLaunched']) {
  const [launching, setLaunching] = useState(false);
  const [error, setError] = useState('');
  const busy = useRef(false);
  const launch = async () => {
    if (busy.current) return;
    const p = plan();
    if (!p.ok) {
      setError(p.blocked);
      return;
    }
    busy.current = true;
    setLaunching(true);
    setError('');
    try {
      const session = await api.launch(p.input as LaunchInput, STEP_LIMIT_MS.launch);
      analytics.capture('agent_session_started', { adapter: session.adapter });
      onLaunched(tabId, session);
    } catch (caught) {
      setError(errorText(caught));
    } finally {
      busy.current = false;
      setLaunching(false);
    }
  };
  return { launching, error, launch };
}

function Waiting({ text }: { text: string }) {
  return (
    <div className="tab-message" role="status">
      <span className="spinner" aria-hidden="true" />
      <span>{text}</span>
    </div>
  );
}

function Failed(props: { heading: string; error: string; onRetry: () => void; disabled?: boolean; retry?: string; children?: React.ReactNode }) {
  return (
    <div className="tab-message" role="alert">
      <h2>{props.heading}</h2>
      {props.error && <p className="error-line">{props.error}</p>}
      {props.children}
      <button type="button" disabled={props.disabled} onClick={props.onRetry}>
        {props.retry ?? 'Try again'}
      </button>
    </div>
  );
}

export function TerminalTabContent(props: TabContentProps) {
  const { host, runner, session, visible, setup } = props;
  const connected = runner?.status === 'connected';
  const home = host.metadata.homeDirectory;
  const { launching, error, launch } = useLaunch(
    props.tab.id,
    () => terminalPlan({ host, runner, tmux: loadTmuxDefault() }),
    props.onLaunched,
  );
  const tried = useRef(false);
  useEffect(() => {
    if (session || tried.current || !visible || !connected || !home) return;
    tried.current = true;
    void launch();
  });

  if (session) {
    return (
      <TerminalPane host={host} session={session} live={props.live} visible={visible} what="Terminal"
        restartLabel="New shell" launching={launching} launchError={error} onRestart={() => void launch()} />
    );
  }
  const failure = error || (!connected ? setup.runnerError : '') || (!home ? setup.homeError : '');
  if (failure) {
    return <Failed heading={`Couldn't start a shell on ${host.alias}`} error={failure}
      disabled={launching || !connected} onRetry={() => (connected ? void launch() : setup.retryRunner())} />;
  }
  return <Waiting text={connected ? `Starting a shell on ${host.alias}…` : `Setting up ${host.alias}…`} />;
}

export function AgentTabContent(props: TabContentProps) {
  const { tab, host, runner, session, visible, setup } = props;
  const adapter = tab.adapter ?? '';
  const label = agentLabel(adapter);
  const connected = runner?.status === 'connected';
  const readiness = readinessOf(setup.scan, adapter);
  const ready = isToolReady(readiness);
  const cwd = workingDirectory(host);
  const { launching, error, launch } = useLaunch(
    tab.id,
    () => agentPlan({ host, runner, scan: setup.scan, adapter, title: props.title, tmux: loadTmuxDefault() }),
    props.onLaunched,
  );
  const [install, setInstall] = useState<{ running: boolean; tried: boolean; error: string; report: InstallerReport | null }>(
    { running: false, tried: false, error: '', report: null },
  );
  const installTool = async () => {
    setInstall({ running: true, tried: true, error: '', report: null });
    try {
      const answer = await api.installTool(host.alias, adapter);
      setup.setScan(answer.scan);
      setInstall({ running: false, tried: true, error: '', report: null });
    } catch (caught) {
      setInstall({ running: false, tried: true, error: errorTextWithGuidance(caught), report: installerReport(caught) });
    }
  };
  const once = useRef({ install: false, launch: false });
  useEffect(() => {
    if (session || !visible) return;
    if (readiness && !ready && readiness !== 'needs_auth' && !once.current.install) {
      once.current.install = true;
      void installTool();
    }
    if (!once.current.launch && !props.adoptable && connected && ready && cwd) {
      once.current.launch = true;
      void launch();
    }
  });

  if (session) {
    return (
      <TerminalPane host={host} session={session} live={props.live} visible={visible} what={label}
        restartLabel="New session" launching={launching} launchError={error} onRestart={() => void launch()} />
    );
  }
  if (!readiness && setup.scanError) {
    return <Failed heading={`Couldn't check the tools on ${host.alias}`} error={setup.scanError} onRetry={setup.retryScan} />;
  }
  if (!readiness) return <Waiting text={`Checking ${host.alias}…`} />;
  if (readiness === 'needs_auth') return <SignInStep host={host} adapter={adapter} visible={visible} setup={setup} />;
  if (!ready && (install.running || !install.tried)) return <Waiting text={`Installing ${label} on ${host.alias}…`} />;
  if (!ready) {
    const report = setup.scan?.tools.find((t) => t.id === adapter);
    const why = install.error || report?.remediation ||
      `${host.alias} still reports ${label} as ${readinessPresentation(readiness).label.toLowerCase()}.`;
    return (
      <Failed heading={`Couldn't install ${label} on ${host.alias}`} error={why} onRetry={() => void installTool()}>
        {install.report && (
          <div className="installer-report">
            {install.report.exitStatus !== null && <p className="muted small">The installer exited with status {install.report.exitStatus}.</p>}
            {install.report.lines.length > 0 && <pre aria-label="Installer output">{install.report.lines.join('\n')}</pre>}
          </div>
        )}
      </Failed>
    );
  }
  if (!connected && setup.runnerError) {
    return <Failed heading={`Couldn't enable persistent work on ${host.alias}`} error={setup.runnerError} onRetry={setup.retryRunner} />;
  }
  if (!connected) return <Waiting text={`Setting up ${host.alias}…`} />;
  if (!cwd && setup.homeError) {
    return <Failed heading={`Couldn't find a working directory on ${host.alias}`} error={setup.homeError} onRetry={setup.retryHome} />;
  }
  if (!cwd) return <Waiting text="Finding a working directory…" />;
  if (error) return <Failed heading={`${label} could not start`} error={error} onRetry={() => void launch()} />;
  return <Waiting text={`Starting ${label}…`} />;
}
