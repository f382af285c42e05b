// The once-per-opening steps of a machine's workspace: runner install, home directory, scan, logins, forwards.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../api/client';
import { errorText } from '../api/errors';
import type { Host, LocalCredentialStatus, Runner, ToolchainScan } from '../api/types';

export interface SetupDeps {
  onRunnersChanged: () => void;
  seedForwards: () => void;
}

// How long each step may take before the pane says it failed: a step never spins for longer.
export const STEP_LIMIT_MS = { runner: 120_000, connect: 30_000, home: 30_000, scan: 90_000, launch: 60_000 } as const;

export interface MachineSetup {
  scan: ToolchainScan | null;
  setScan: (scan: ToolchainScan) => void;
  // This computer's copyable logins; null until loaded (a failed load counts as none).
  credentials: LocalCredentialStatus[] | null;
  runnerError: string;
  homeError: string;
  scanError: string;
  retryRunner: () => void;
  retryHome: () => void;
  retryScan: () => void;
}

function storedScan(host: Host): ToolchainScan | null {
  const scan = host.metadata.toolchain as unknown;
  if (!scan || typeof scan !== 'object') return null;
  return Array.isArray((scan as { tools?: unknown }).tools) ? (scan as ToolchainScan) : null;
}

export function useMachineSetup(host: Host, runner: Runner | undefined, deps: SetupDeps): MachineSetup {
  const [scan, setScanState] = useState<ToolchainScan | null>(() => storedScan(host));
  const [credentials, setCredentials] = useState<LocalCredentialStatus[] | null>(null);
  const [runnerError, setRunnerError] = useState('');
  const [homeError, setHomeError] = useState('');
  const [scanError, setScanError] = useState('');
  // Set before each step starts, so a repeated trigger cannot start a second one.
  const done = useRef({ runner: false, home: false, scan: false, credentials: false, forwards: false });
  const latest = useRef({ host, deps });
  const connected = runner?.status === 'connected';
  latest.current = { host, deps };
  const connectedRef = useRef(connected);
  connectedRef.current = connected;
  const connectTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(connectTimer.current), []);

  const setScan = useCallback((fresh: ToolchainScan) => {
    setScanState(fresh);
    api.updateHost(latest.current.host.id, { toolchain: fresh }).catch(() => {});
  }, []);

  const installRunner = useCallback(async () => {
    const h = latest.current.host;
    setRunnerError('');
    try {
      await api.bootstrapRunner(h.alias, h.id, undefined, STEP_LIMIT_MS.runner);
      latest.current.deps.onRunnersChanged();
      // Installed is not connected: a runner that never dials back must not leave the pane waiting.
      clearTimeout(connectTimer.current);
      connectTimer.current = setTimeout(() => {
        if (!connectedRef.current) setRunnerError(`The runner on ${h.alias} was installed but has not connected to Mavo.`);
      }, STEP_LIMIT_MS.connect);
    } catch (caught) {
      setRunnerError(errorText(caught));
    }
  }, []);

  const detectHome = useCallback(async () => {
    const h = latest.current.host;
    setHomeError('');
    try {
      const answer = await api.sshTest(h.alias, STEP_LIMIT_MS.home);
      const home = answer.remote?.homeDirectory;
      if (!home) throw new Error(answer.error?.message || `Could not detect a home directory on ${h.alias}.`);
      const hasRepos = (h.metadata.repositories ?? []).length > 0;
      await api.updateHost(h.id, hasRepos ? { homeDirectory: home } : { homeDirectory: home, repositories: answer.remote?.repositories ?? [] });
      latest.current.deps.onRunnersChanged();
    } catch (caught) {
      setHomeError(errorText(caught));
    }
  }, []);

  const runScan = useCallback(async () => {
    setScanError('');
    try {
      const { scan: fresh } = await api.remoteToolchain(latest.current.host.alias, true, STEP_LIMIT_MS.scan);
      if (!fresh || !Array.isArray(fresh.tools)) throw new Error(`${latest.current.host.alias} sent back no tool check.`);
      setScan(fresh);
    } catch (caught) {
      setScanError(errorText(caught));
    }
  }, [setScan]);

  useEffect(() => {
    const steps = done.current;
    if (!connected && !steps.runner) {
      steps.runner = true;
      void installRunner();
    }
    if (!host.metadata.homeDirectory && !steps.home) {
      steps.home = true;
      void detectHome();
    }
    if (!scan && !steps.scan) {
      steps.scan = true;
      void runScan();
    }
    const allReady = !!scan && scan.tools.every((t) => t.readiness === 'ready');
    if (!allReady && !steps.credentials) {
      steps.credentials = true;
      api.localCredentials().then(
        (answer) => setCredentials(Array.isArray(answer?.tools) ? answer.tools.filter((c) => typeof c?.toolId === 'string') : []),
        () => setCredentials([]),
      );
    }
    if (!steps.forwards) {
      steps.forwards = true;
      deps.seedForwards();
    }
  }, [connected, host, scan, installRunner, detectHome, runScan, deps]);

  return {
    scan,
    setScan,
    credentials,
    runnerError,
    homeError,
    scanError,
    retryRunner: () => void installRunner(),
    retryHome: () => void detectHome(),
    retryScan: () => void runScan(),
  };
}
