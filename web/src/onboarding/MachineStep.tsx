// The last setup step: launch a first cloud machine, or use machines the person already has over SSH.
import type { ReactNode } from 'react';
import type { BillingSummary, Host, SshHost, VmInstance } from '../api/types';
import { api } from '../api';
import { VmLaunchPanel } from '../home/VmLaunchPanel';
import type { HostReach } from './probe';
import { moreHostsLine, SHOWN_HOSTS } from './steps';

const REACH_WORDS: Record<HostReach, string> = { checking: 'Checking…', reachable: 'Reachable', unreachable: 'Unreachable' };

export function LaunchHalf(props: {
  billing: BillingSummary | null;
  defaultAgent?: string;
  ownAccount: boolean;
  onLaunched: (vm: VmInstance) => void;
  onUseOwn: () => void;
}) {
  return (
    <>
      <h1>Your first machine</h1>
      <VmLaunchPanel api={api} billing={props.billing} defaultAgent={props.defaultAgent} ownAccount={props.ownAccount}
        onLaunched={props.onLaunched} />
      <button type="button" className="choice-tile" onClick={props.onUseOwn}>
        <strong>Use machines you already have</strong>
        <span className="muted">connect your own server or VM over SSH</span>
      </button>
    </>
  );
}

export function MachinesHalf(props: {
  hosts: SshHost[] | null;
  // Machines already added, such as this computer registered when the workspace started.
  known?: Host[];
  reach: Record<string, HostReach>;
  canLaunch: boolean;
  onAddManually: () => void;
  onChooseCloud: () => void;
}) {
  const cloudTile = (text: ReactNode) => (
    <button type="button" className="choice-tile" onClick={props.onChooseCloud}>
      {text}
    </button>
  );
  return (
    <>
      <h1>Your first machine</h1>
      {(props.known ?? []).length > 0 && (
        <ul className="known-machines" aria-label="Machines already added">
          {(props.known ?? []).map((h) => (
            <li key={h.id} className="choice-tile static">
              <strong>{h.thisComputer ? 'This computer' : h.alias}</strong>
              <span className="muted">
                {h.thisComputer ? `${h.alias} · ready to use, no SSH needed` : `${h.user ? `${h.user}@` : ''}${h.hostname} · added`}
              </span>
            </li>
          ))}
        </ul>
      )}
      <p className="muted">Mavo reads ~/.ssh/config and runs your local ssh. Keys stay on this machine.</p>
      {props.hosts === null ? (
        <p className="muted">Reading SSH connection names…</p>
      ) : props.hosts.length === 0 ? (
        <div className="choice-row">
          {props.canLaunch &&
            cloudTile(
              <>
                <strong>Start with a cloud machine</strong>
                <span className="muted">Ready in seconds, nothing to set up.</span>
              </>,
            )}
          <div className="choice-tile static">
            <strong>Use a machine you already have</strong>
            <button type="button" className="link" onClick={props.onAddManually}>
              Add a host manually →
            </button>
          </div>
        </div>
      ) : (
        <>
          <table className="host-table">
            <thead>
              <tr>
                <th>Host</th>
                <th>Address</th>
                <th>Key</th>
                <th>Status</th>
              </tr>
            </thead>
            <tbody>
              {props.hosts.slice(0, SHOWN_HOSTS).map((h) => (
                <tr key={h.alias}>
                  <td>{h.alias}</td>
                  <td>{h.user ? `${h.user}@` : ''}{h.hostname}</td>
                  <td>{h.identityFile || 'default'}</td>
                  <td className={`reach-${props.reach[h.alias] ?? 'checking'}`}>{REACH_WORDS[props.reach[h.alias] ?? 'checking']}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {moreHostsLine(props.hosts.length) && <p className="muted">{moreHostsLine(props.hosts.length)}</p>}
          <div className="actions">
            <button type="button" onClick={props.onAddManually}>
              Add a host manually
            </button>
            {props.canLaunch &&
              cloudTile(
                <>
                  <strong>Or start a cloud machine</strong>
                </>,
              )}
          </div>
        </>
      )}
    </>
  );
}
