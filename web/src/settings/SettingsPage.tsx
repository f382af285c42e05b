// The settings page: preferences that outlive any one machine, from the person's name down to uninstalling.
import { errorText } from '../api/errors';
import { diagnosticsRows } from './diagnostics';
import { useEffect, useState } from 'react';
import { api as realApi, type Api } from '../api/client';
import type { Runner, ToolchainScan } from '../api/types';
import { analytics as realAnalytics, type Analytics } from '../analytics/analytics';
import { signOut } from '../auth/identity';
import { insideDesktop, requiresSignIn } from '../config';
import { invoke } from '../desktop/bridge';
import { useGithubConnection } from '../github/connection';
import { CloudSettings } from '../home/CloudSettings';
import { KEYS, readKey, writeKey } from '../state/storage';
import { loadTmuxDefault, saveTmuxDefault } from '../terminal/tmuxDefault';
import { loadEnabledAgents } from '../workspace/agents';
import { AgentsSection } from './AgentsSection';
import { GithubSection } from './GithubSection';
import { canSaveName, makeDefault, NAME_MAX, runnerCountText, switchAgent, UNINSTALL_QUESTION } from './rules';
import './settings.css';

export type SettingsApi = Pick<Api, 'toolchain' | 'githubStatus' | 'githubDevice' | 'githubDisconnect' | 'diagnostics'>;

export interface SettingsPageProps {
  runners: Runner[];
  profileName: string;
  onSaveName: (name: string) => void;
  vmsEnabled: boolean;
  // Seams for tests; the page uses the real ones otherwise.
  api?: SettingsApi;
  analytics?: Pick<Analytics, 'enabled' | 'optedOut' | 'setOptOut' | 'capture'>;
  desktop?: boolean;
  githubEnabled?: boolean;
  uninstall?: () => Promise<unknown>;
  confirm?: (question: string) => boolean;
}

export function SettingsPage(props: SettingsPageProps) {
  const api = props.api ?? realApi;
  const analytics = props.analytics ?? realAnalytics;
  const desktop = props.desktop ?? insideDesktop;
  const [name, setName] = useState(props.profileName);
  const [scan, setScan] = useState<ToolchainScan | null>(null);
  const [scanning, setScanning] = useState(false);
  const [enabled, setEnabled] = useState(() => loadEnabledAgents());
  const [tmux, setTmux] = useState(loadTmuxDefault);
  const [optedOut, setOptedOut] = useState(() => analytics.optedOut());
  const [diagnostics, setDiagnostics] = useState<unknown>(null);
  const [diagnosticsError, setDiagnosticsError] = useState('');
  const [copied, setCopied] = useState(false);
  const [uninstalling, setUninstalling] = useState(false);
  const github = useGithubConnection(api, props.githubEnabled);

  const runScan = async (refresh: boolean) => {
    setScanning(true);
    try {
      setScan((await api.toolchain(refresh)).scan);
    } catch {
      // A failed scan leaves none: "Not scanned yet" and every agent as not installed.
      setScan(null);
    } finally {
      setScanning(false);
    }
  };
  useEffect(() => {
    void runScan(false);
    // Once on opening; "Re-check" scans again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const storeAgents = (next: string[]) => {
    setEnabled(next);
    writeKey(KEYS.enabledAgents, JSON.stringify(next));
  };

  const uninstall = async () => {
    const ask = props.confirm ?? ((q: string) => window.confirm(q));
    if (!ask(UNINSTALL_QUESTION)) return;
    setUninstalling(true);
    analytics.capture('app_uninstalled');
    // The web view writes its storage out on the way down, into the directory being removed: a reinstall
    // would otherwise open signed in with the same machines.
    try {
      window.localStorage.clear();
    } catch {
      // storage blocked: nothing to clear
    }
    try {
      await (props.uninstall ?? (() => invoke('uninstall_desktop')))();
    } catch {
      setUninstalling(false);
    }
  };

  const email = readKey(KEYS.profileEmail);
  return (
    <div className="settings-page">
      <h1>Settings</h1>

      <section className="settings-section" aria-label="Your name">
        <h2>Your name</h2>
        <p className="muted small">How machines greet you</p>
        <form
          className="settings-inline"
          onSubmit={(e) => {
            e.preventDefault();
            if (canSaveName(name, props.profileName)) props.onSaveName(name);
          }}
        >
          <input
            aria-label="Your name"
            maxLength={NAME_MAX}
            placeholder="Ada Lovelace"
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <button type="submit" className="primary" disabled={!canSaveName(name, props.profileName)}>
            Save
          </button>
        </form>
      </section>

      <AgentsSection
        scan={scan}
        scanning={scanning}
        desktop={desktop}
        enabled={enabled}
        onRecheck={() => void runScan(true)}
        onSwitch={(id, on) => storeAgents(switchAgent(enabled, id, on))}
        onMakeDefault={(id) => storeAgents(makeDefault(enabled, id))}
      />

      <section className="settings-section settings-row" aria-label="Session persistence">
        <div>
          <h2>Session persistence</h2>
          <p className="muted small">How work survives a disconnect</p>
          <p className="muted small">
            tmux also lets you attach to the same session from any SSH login; machines without tmux fall back to the
            runner alone.
          </p>
        </div>
        <div className="segments" role="radiogroup" aria-label="Session persistence">
          {([true, false] as const).map((on) => (
            <button
              key={String(on)}
              type="button"
              role="radio"
              aria-checked={tmux === on}
              className={tmux === on ? 'active' : ''}
              onClick={() => {
                saveTmuxDefault(on);
                setTmux(on);
              }}
            >
              {on ? 'tmux' : 'Mavo helper only'}
            </button>
          ))}
        </div>
      </section>

      <GithubSection api={api} connection={github} />

      {requiresSignIn && (
        <section className="settings-section settings-row" aria-label="Account">
          <div>
            <h2>Account</h2>
            <p className="muted small">{email || 'this account'}</p>
          </div>
          <button
            type="button"
            onClick={() => {
              // Reload whether or not the provider answered.
              signOut()
                .catch(() => {})
                .finally(() => window.location.reload());
            }}
          >
            Sign out
          </button>
        </section>
      )}

      {props.vmsEnabled && <CloudSettings />}

      {analytics.enabled && (
        <section className="settings-section settings-row" aria-label="Product analytics">
          <div>
            <h2>Product analytics</h2>
            <p className="muted small">{optedOut ? 'Off' : 'Anonymous usage events'}</p>
          </div>
          <button
            type="button"
            role="switch"
            aria-checked={!optedOut}
            aria-label={`${optedOut ? 'Enable' : 'Disable'} product analytics`}
            className={`toggle${optedOut ? '' : ' on'}`}
            onClick={() => {
              analytics.setOptOut(!optedOut);
              setOptedOut(!optedOut);
            }}
          >
            <span className="knob" aria-hidden="true" />
          </button>
        </section>
      )}

      <section className="settings-section" aria-label="Diagnostics">
        <div className="settings-row">
          <div>
            <h2>Diagnostics</h2>
            <p className="muted small">{runnerCountText(props.runners.length)}</p>
          </div>
          <div className="actions">
            <button type="button" onClick={() => {
              setDiagnosticsError('');
              api.diagnostics().then(setDiagnostics, (caught) => setDiagnosticsError(errorText(caught)));
            }}>
              Run diagnostics
            </button>
            {diagnostics !== null && (
              <button type="button" onClick={() => {
                const text = JSON.stringify(diagnostics, null, 2);
                Promise.resolve(navigator.clipboard?.writeText(text)).then(() => setCopied(true), () => setCopied(false));
              }}>
                {copied ? 'Copied' : 'Copy details'}
              </button>
            )}
          </div>
        </div>
        {diagnosticsError && <p className="error-line" role="alert">{diagnosticsError}</p>}
        {diagnostics !== null && (
          <dl className="diagnostics-facts">
            {diagnosticsRows(diagnostics, Date.now()).map((row) => (
              <div key={row.label}>
                <dt>{row.label}</dt>
                <dd>{row.value}</dd>
              </div>
            ))}
          </dl>
        )}
      </section>

      {desktop && (
        <section className="settings-section settings-row" aria-label="Uninstall Mavo">
          <div>
            <h2>Uninstall Mavo</h2>
            <p className="muted small">This computer only</p>
          </div>
          <button type="button" disabled={uninstalling} onClick={() => void uninstall()}>
            {uninstalling ? 'Removing…' : 'Uninstall'}
          </button>
        </section>
      )}
    </div>
  );
}
