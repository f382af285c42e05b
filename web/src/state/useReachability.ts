// Runs the connectivity checks while the machines home is shown, on its schedule.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../api';
import type { Host } from '../api/types';
import {
  AGE_REDRAW_MS, loadReachability, PROBE_BUDGET_MS, PROBE_INTERVAL_MS, ReachabilityMonitor, saveReachability,
  type ReachabilityMap,
} from './reachability';

export function useReachability(hosts: Host[], connectedHostIds: Set<string>) {
  const [records, setRecords] = useState<ReachabilityMap>(() => loadReachability());
  const [now, setNow] = useState(() => Date.now());
  const monitorRef = useRef<ReachabilityMonitor | undefined>(undefined);
  monitorRef.current ??= new ReachabilityMonitor(records, {
    ping: (alias) => api.sshPing(alias, PROBE_BUDGET_MS),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    now: () => Date.now(),
    save: saveReachability,
    onChange: setRecords,
  });
  // The scheduled rounds read the latest lists, not the ones seen when the timers started.
  const latest = useRef({ hosts, connectedHostIds });
  latest.current = { hosts, connectedHostIds };

  const round = useCallback((force = false, list?: Host[]) => {
    if (!force && document.visibilityState !== 'visible') return;
    void monitorRef.current!.round(list ?? latest.current.hosts, latest.current.connectedHostIds, force);
  }, []);

  const hostKey = hosts.map((h) => h.id).join(',');
  useEffect(() => {
    round();
  }, [round, hostKey]);

  useEffect(() => {
    const every = setInterval(() => round(), PROBE_INTERVAL_MS);
    const age = setInterval(() => setNow(Date.now()), AGE_REDRAW_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') round();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(every);
      clearInterval(age);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [round]);

  return { records, now, probeAll: (fresh: Host[]) => round(true, fresh), probeOne: (host: Host) => round(true, [host]) };
}
