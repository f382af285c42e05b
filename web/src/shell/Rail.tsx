// The machine rail: home, search, machines grouped by whether they run, add, and the person's footer.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { subscribeTabCounts, tabCountsVersion } from '../state/storage';
import { machineFootLines } from '../machines/machineNames';
import { api } from '../api';
import type { Host, Runner, Session, VmInstance } from '../api/types';
import { VmPowerSwitch } from '../home/VmPowerSwitch';
import { PRODUCT_NAME } from '../config';
import { monogram, railGroups, railSubtitle } from './fleet';
import { addMachineKey, currentKeyStyle } from './platform';


export interface RailProps {
  hosts: Host[];
  runners: Runner[];
  sessions: Session[];
  vms?: VmInstance[];
  onVmChanged?: (vm: VmInstance) => void;
  selected: string | null;
  connected: boolean;
  displayName: string;
  onHome: () => void;
  onOpen: (hostId: string) => void;
  onAdd: () => void;
  onSettings: () => void;
}

function useNow(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}

export function Rail(props: RailProps) {
  const [query, setQuery] = useState('');
  const now = useNow(60_000);
  const groups = railGroups(props.hosts, props.runners, props.sessions, query);
  // Read again whenever a workspace saves its tabs.
  useSyncExternalStore(subscribeTabCounts, tabCountsVersion, tabCountsVersion);
  const aliasCount = new Map<string, number>();
  for (const h of props.hosts) aliasCount.set(h.alias, (aliasCount.get(h.alias) ?? 0) + 1);
  const feet = machineFootLines(props.hosts);

  const row = (host: Host, running: boolean) => {
    const status = railSubtitle(host, host.id === props.selected, props.runners, props.sessions, now);
    // A repeated name gets the line that tells the two apart.
    const where = (aliasCount.get(host.alias) ?? 0) > 1 ? (feet.get(host.id) ?? '') : '';
    const subtitle = [where, status].filter(Boolean).join(' · ');
    const vm = props.vms?.find((v) => v.hostId === host.id);
    return (
      <li key={host.id} className="rail-row">
        <button
          type="button"
          className={`machine${host.id === props.selected ? ' selected' : ''}`}
          aria-current={host.id === props.selected ? 'true' : undefined}
          data-host-id={host.id}
          onClick={() => props.onOpen(host.id)}
        >
          <span className={`lamp${running ? ' lit' : ''}`} role="img" aria-label={running ? 'Running' : 'Not running'} />
          <span className="machine-text">
            <span className="alias">{host.alias}</span>
            {subtitle && <span className="subtitle">{subtitle}</span>}
          </span>
        </button>
        {vm && (
          <VmPowerSwitch vm={vm} label={host.alias} api={api} onChanged={(changed) => props.onVmChanged?.(changed)} />
        )}
      </li>
    );
  };

  return (
    <nav className="rail plate" aria-label="Machines">
      <button type="button" className="home" title="Machines" onClick={props.onHome}>
        {PRODUCT_NAME}
      </button>
      <input
        className="search"
        type="search"
        placeholder="Search machines"
        aria-label="Search machines"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <div className="groups">
        {groups.running.length > 0 && (
          <section aria-label="Running">
            <h3>Running</h3>
            <ul>{groups.running.map((h) => row(h, true))}</ul>
          </section>
        )}
        {groups.notRunning.length > 0 && (
          <section aria-label="Not running">
            <h3>Not running</h3>
            <ul>{groups.notRunning.map((h) => row(h, false))}</ul>
          </section>
        )}
      </div>
      <button type="button" className="add" onClick={props.onAdd}>
        + Add a machine <kbd>{addMachineKey(currentKeyStyle())}</kbd>
      </button>
      <footer className="rail-footer">
        <span className="monogram" aria-hidden="true">{monogram(props.displayName)}</span>
        <span className="person">{props.displayName}</span>
        {!props.connected && (
          <span className="reconnecting" role="status">
            <span className="lamp amber" aria-hidden="true" />
            Reconnecting…
          </span>
        )}
        <button type="button" className="settings" aria-label="Settings" title="Settings" onClick={props.onSettings}>
          ⚙
        </button>
      </footer>
    </nav>
  );
}
