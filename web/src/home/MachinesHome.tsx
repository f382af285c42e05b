// The machines home: VM cards, then the machines added over SSH with their reachability and actions, the
// import tile for hosts of the SSH configuration, and a last tile to add a machine.
import { useEffect, useMemo, useState } from 'react';
import { api } from '../api';
import { errorText } from '../api/errors';
import type { Host, Runner, Session, SshHost, VmInstance } from '../api/types';
import { analytics } from '../analytics/analytics';
import { importSshHosts } from '../machines/hosts';
import { hostHasConnectedRunner, isMachineRunning } from '../shell/fleet';
import { useReachability } from '../state/useReachability';
import { loadEnabledAgents } from '../workspace/agents';
import { HostCard, type HostAction } from './HostCard';
import { machineFootLines } from '../machines/machineNames';
import {
  bootstrapNotice, cardStatus, recheckNotice, RECHECK_LIMIT_MS, importTileText, installNotice, orderHosts, plainHosts, removeConfirmText, unimportedHosts,
} from './homeRules';
import { VmCard } from './VmCard';
import './home.css';

export interface MachinesHomeProps {
  hosts: Host[];
  vms: VmInstance[];
  runners: Runner[];
  sessions: Session[];
  profileName: string;
  justFinishedSetup: boolean;
  vmsEnabled: boolean;
  onRefresh: () => Promise<Host[]>;
  onOpen: (hostId: string) => void;
  onAdd: () => void;
  onVmChanged: (vm: VmInstance) => void;
  onOpenWhenReady: (vmId: string) => void;
}

interface Notice {
  text: string;
  ok: boolean;
}

export function MachinesHome(props: MachinesHomeProps) {
  const { runners, sessions } = props;
  const shown = plainHosts(props.hosts, props.vms);
  const connected = useMemo(
    () => new Set(props.hosts.filter((h) => hostHasConnectedRunner(h.id, runners)).map((h) => h.id)),
    [props.hosts, runners],
  );
  const { records, now, probeAll, probeOne } = useReachability(shown, connected);
  const [busyHost, setBusyHost] = useState<string | null>(null);
  const [busyText, setBusyText] = useState('Working…');
  const [notice, setNotice] = useState<Notice | null>(null);
  const [configHosts, setConfigHosts] = useState<SshHost[]>([]);
  const [refreshing, setRefreshing] = useState(false);

  // The SSH configuration is read again only when the set of known aliases changes.
  const aliasKey = [...props.hosts.map((h) => h.alias)].sort().join('\n');
  useEffect(() => {
    let live = true;
    api.sshHosts().then(
      (answer) => live && setConfigHosts(Array.isArray(answer.hosts) ? answer.hosts : []),
      () => live && setConfigHosts([]),
    );
    return () => {
      live = false;
    };
  }, [aliasKey]);
  const unimported = unimportedHosts(configHosts, props.hosts);

  const refresh = async () => {
    setRefreshing(true);
    try {
      // A machine whose runner holds its connection needs no ping.
      probeAll(plainHosts(await props.onRefresh(), props.vms).filter((h) => !connected.has(h.id)));
    } finally {
      setRefreshing(false);
    }
  };

  const act = async (host: Host, action: HostAction) => {
    if (action === 'open') return props.onOpen(host.id);
    if (action === 'remove' && !window.confirm(removeConfirmText(host.alias))) return;
    setBusyText(action === 'recheck' ? 'Checking the connection…' : 'Working…');
    setBusyHost(host.id);
    try {
      if (action === 'recheck') {
        setNotice(null);
        probeOne(host);
        const answer = await api.sshTest(host.alias, RECHECK_LIMIT_MS);
        setNotice(recheckNotice(host.alias, answer, connected.has(host.id)));
        return;
      }
      if (action === 'install') {
        const answer = await api.installTools(host.alias, loadEnabledAgents());
        const result = installNotice(host.alias, answer);
        const counts = answer.results ?? [];
        analytics.capture('enabled_agents_installed', {
          installed: counts.filter((r) => r.ok).length,
          failed: counts.filter((r) => !r.ok).length,
        });
        setNotice(result);
      } else if (action === 'bootstrap') {
        try {
          const answer = await api.bootstrapRunner(host.alias, host.id);
          analytics.capture('persistent_sessions_enabled', { source: 'retry', reachability: answer.reachability });
          setNotice({ text: bootstrapNotice(host.alias, answer.reachability), ok: true });
        } catch (caught) {
          analytics.capture('persistent_sessions_failed', { source: 'retry' });
          throw caught;
        }
      } else if (action === 'remove') {
        await api.deleteHost(host.id);
        analytics.capture('machine_removed');
        setNotice(null);
      }
      await props.onRefresh();
    } catch (caught) {
      setNotice({ text: errorText(caught), ok: false });
    } finally {
      setBusyHost(null);
    }
  };

  const importAll = async () => {
    try {
      await importSshHosts(api, unimported, {}, (event, properties) =>
        analytics.capture(event as 'host_added', properties as Record<string, string>),
      );
      await props.onRefresh();
    } catch (caught) {
      setNotice({ text: errorText(caught), ok: false });
    }
  };

  const firstName = props.profileName.trim().split(/\s+/)[0] ?? '';
  const greeting = props.justFinishedSetup && firstName !== '';
  const tile = importTileText(unimported.length);
  const feet = machineFootLines(props.hosts);
  const aliasOf = (hostId: string | null) => props.hosts.find((h) => h.id === hostId)?.alias;

  return (
    <section className="home" aria-label="Machines home">
      <header className="home-head">
        <div>
          {greeting && <div className="eyebrow">Setup complete</div>}
          <h1>{greeting ? `You're set, ${firstName}` : 'Machines'}</h1>
        </div>
        <div className="actions">
          <button type="button" onClick={() => void refresh()} disabled={refreshing}>
            Refresh
          </button>
          <button type="button" className="primary" onClick={props.onAdd}>
            {props.vmsEnabled ? 'New machine' : 'Add a machine'}
          </button>
        </div>
      </header>
      {notice && (
        <div className={`home-notice ${notice.ok ? 'ok' : 'warn'}`} role="status">
          <span>{notice.text}</span>
          <button type="button" className="link" onClick={() => setNotice(null)}>
            Dismiss
          </button>
        </div>
      )}
      <div className="cards">
        {props.vms.map((vm) => (
          <VmCard key={vm.id} vm={vm} hostAlias={aliasOf(vm.hostId)} api={api} onChanged={props.onVmChanged}
            onOpen={props.onOpen} onOpenWhenReady={props.onOpenWhenReady} />
        ))}
        {orderHosts(shown, runners, sessions, records).map((host) => (
          <HostCard
            key={host.id}
            host={host}
            foot={feet.get(host.id) ?? `Your host · ${host.hostname}`}
            line={busyHost === host.id ? { text: busyText, tone: 'plain' } : cardStatus(host, runners, sessions, records[host.id], now, false)}
            lit={isMachineRunning(host, runners, sessions)}
            canBootstrap={!connected.has(host.id)}
            busy={busyHost !== null}
            onAction={(action) => void act(host, action)}
          />
        ))}
        {unimported.length > 0 && (
          <button type="button" className="card tile import-tile" onClick={() => void importAll()}>
            <span>{tile.text}</span>
            <span className="tile-action">{tile.action}</span>
          </button>
        )}
        <button type="button" className="card tile add-tile" onClick={props.onAdd}>
          <span className="plus" aria-hidden="true">+</span>
          <span>Add a machine</span>
        </button>
      </div>
    </section>
  );
}
