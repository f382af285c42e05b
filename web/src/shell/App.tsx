// The application shell: build shape, sign-in and desktop gates, the fleet, and the routes between views.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { api, connectEvents, currentToken, onTokenRefused, setRuntimeToken } from '../api';
import { errorText } from '../api/errors';
import type { VmInstance } from '../api/types';
import { analytics } from '../analytics/analytics';
import { claimAccount } from '../auth/account';
import { SessionAdoption, type AuthPhase } from '../auth/adoption';
import { currentSession, onSessionChange } from '../auth/identity';
import { SignInScreen } from '../auth/SignInScreen';
import { hosted, insideDesktop, requiresSignIn, worksLocally } from '../config';
import { invoke } from '../desktop/bridge';
import { KEYS, ONBOARDING_MARKER, readKey, writeKey } from '../state/storage';
import { displayNameFor } from './fleet';
import { FleetController } from './fleetController';
import { adoptFragmentToken, forgetToken, keepToken } from './fragmentToken';
import { MainArea, type Page } from './MainArea';
import { NoTokenScreen } from './NoTokenScreen';
import { notifyFailure } from './notify';
import { Rail } from './Rail';
import { OnboardingFlow } from '../onboarding/OnboardingFlow';
import { AddMachineFlow } from '../machines/AddMachineFlow';
import { DesktopScreen, LoadingScreen, type DesktopPhase } from './Screens';
import { useShellKeys } from './useShellKeys';
import { useNarrow } from './useNarrow';
import { UpdateNotices } from '../updates/UpdateNotices';

interface DesktopBootstrap {
  clientToken: string;
  controlPlaneUrl: string;
}
interface DesktopSetupStatus {
  consented: boolean;
  controlPlaneRunning: boolean;
}

const STOP_FAILURE_MS = 12_000;

function sessionStorageOrNone(): Storage | undefined {
  try {
    return window.sessionStorage;
  } catch {
    return undefined;
  }
}

export function App() {
  const [desktopPhase, setDesktopPhase] = useState<DesktopPhase>(worksLocally ? 'checking' : 'ready');
  const [desktopError, setDesktopError] = useState('');
  const [consentPaused, setConsentPaused] = useState(false);
  const [authPhase, setAuthPhase] = useState<AuthPhase>(requiresSignIn ? 'checking' : 'signedIn');
  const [page, setPage] = useState<Page>('machines');
  const [selected, setSelected] = useState<string | null>(null);
  const [profileName, setProfileName] = useState(() => (readKey(KEYS.profileName) ?? '').trim());
  const [onboardingComplete, setOnboardingComplete] = useState(() => readKey(KEYS.onboardingComplete) !== null);
  const [railFolded, setRailFolded] = useState(() => readKey(KEYS.railCollapsed) === '1');
  const narrow = useNarrow();
  const [railOpen, setRailOpen] = useState(false);
  const narrowRef = useRef(narrow);
  narrowRef.current = narrow;
  const [adding, setAdding] = useState(false);
  const [justFinishedSetup, setJustFinishedSetup] = useState(false);
  const [stopFailure, setStopFailure] = useState('');
  // A browser tab opened without the link has no token: without one it could only retry for ever.
  const [needsToken, setNeedsToken] = useState(() => !requiresSignIn && !insideDesktop && currentToken() === '');
  const [tokenRefused, setTokenRefused] = useState(false);
  // Bumped whenever the page changes its token, so the fleet reconnects with the new one.
  const [tokenEpoch, setTokenEpoch] = useState(0);

  const openMachineRef = useRef<(hostId: string) => void>(() => {});
  const fleet = useMemo(
    () =>
      new FleetController({
        api,
        connectEvents,
        reportSurvivors: (sessions) => analytics.reportSurvivors(sessions),
        notifyFailure: (event) => void notifyFailure(event),
        openMachine: (hostId) => openMachineRef.current(hostId),
      }),
    [],
  );
  const state = useSyncExternalStore(fleet.subscribe, fleet.getState);

  // A token the control plane refuses is dropped at once; the page asks for the link again.
  const usesLinkToken = !requiresSignIn && !insideDesktop;
  const adoptToken = useCallback(
    (token: string) => {
      keepToken(token, sessionStorageOrNone());
      setRuntimeToken(token);
      fleet.reset();
      setTokenRefused(false);
      setNeedsToken(false);
      setTokenEpoch((n) => n + 1);
    },
    [fleet],
  );
  useEffect(() => {
    if (!usesLinkToken) return;
    const stopListening = onTokenRefused(() => {
      forgetToken(sessionStorageOrNone());
      setRuntimeToken('');
      setTokenRefused(true);
      setNeedsToken(true);
    });
    // A link pasted into the address bar of this tab changes only the fragment: no reload follows.
    const onHash = () => {
      const token = adoptFragmentToken(window.location, undefined, (url) => window.history.replaceState(null, '', url));
      if (token && (token !== currentToken() || needsTokenRef.current)) adoptToken(token);
    };
    window.addEventListener('hashchange', onHash);
    return () => {
      stopListening();
      window.removeEventListener('hashchange', onHash);
    };
  }, [usesLinkToken, adoptToken]);
  const needsTokenRef = useRef(needsToken);
  needsTokenRef.current = needsToken;

  // Sign-in: every session goes through one adoption path.
  const adoption = useMemo(
    () =>
      new SessionAdoption({
        hosted,
        identify: (id, email) => analytics.identify(id, email),
        resetIdentity: () => analytics.resetIdentity(),
        signedInEvent: () => analytics.capture('signed_in'),
        setToken: setRuntimeToken,
        claimAccount,
        forgotAnswers: () => {
          setOnboardingComplete(false);
          setProfileName('');
        },
        setPhase: setAuthPhase,
      }),
    [],
  );
  useEffect(() => {
    if (!requiresSignIn) return;
    const unsubscribe = onSessionChange((session) => (session ? adoption.adopt(session) : adoption.end()));
    currentSession().then(
      (session) => {
        if (session) adoption.adopt(session);
        else if (!adoption.decided) setAuthPhase('signedOut');
      },
      () => {
        if (!adoption.decided) setAuthPhase('signedOut');
      },
    );
    return unsubscribe;
  }, [adoption]);

  // Desktop consent and bootstrap, only where the control plane runs on this computer and after sign-in.
  const bootstrap = useCallback(async (fresh: boolean) => {
    setDesktopPhase('starting');
    setDesktopError('');
    try {
      const answer = await invoke<DesktopBootstrap>(fresh ? 'initialize_desktop' : 'resume_desktop');
      setRuntimeToken(answer.clientToken);
      if (fresh) setPage('machines');
      setDesktopPhase('ready');
    } catch (caught) {
      setDesktopError(errorText(caught));
      setDesktopPhase('error');
    }
  }, []);
  const desktopChecked = useRef(false);
  useEffect(() => {
    if (!worksLocally || authPhase !== 'signedIn' || desktopChecked.current) return;
    desktopChecked.current = true;
    invoke<DesktopSetupStatus>('desktop_setup_status').then(
      (status) => {
        if (status.consented) void bootstrap(false);
        else setDesktopPhase('consent');
      },
      (caught) => {
        setDesktopError(errorText(caught));
        setDesktopPhase('error');
      },
    );
  }, [authPhase, bootstrap]);

  // The fleet and its live events exist exactly while the desktop is ready and the person signed in.
  useEffect(() => {
    if (desktopPhase !== 'ready' || authPhase !== 'signedIn' || needsToken) return;
    void fleet.fullRefresh();
    return fleet.connect();
  }, [desktopPhase, authPhase, needsToken, tokenEpoch, fleet]);

  const openMachine = useCallback(
    (hostId: string) => {
      setPage('machines');
      setSelected(hostId);
      setJustFinishedSetup(false);
      setRailOpen(false);
      const stopped = fleet.state.vms.find((v) => v.hostId === hostId && v.state === 'stopped');
      // Opening a machine is the intent to work on it: boot it while the workspace comes up.
      if (stopped) api.startVm(stopped.id).then((vm) => fleet.patchVm(vm), () => {});
    },
    [fleet],
  );
  openMachineRef.current = openMachine;

  const goHome = useCallback(() => {
    setPage('machines');
    setSelected(null);
  }, []);
  const addMachine = useCallback(() => {
    if (!fleet.state.vmsEnabled) {
      setAdding(true);
      return;
    }
    setSelected(null);
    setPage('new-machine');
  }, [fleet]);
  const closeAdding = useCallback(() => setAdding(false), []);
  const toggleRail = useCallback(() => {
    // At phone width the rail is an overlay: the toggle opens and closes it and remembers nothing.
    if (narrowRef.current) {
      setRailOpen((open) => !open);
      return;
    }
    setRailFolded((folded) => {
      writeKey(KEYS.railCollapsed, folded ? '0' : '1');
      return !folded;
    });
  }, []);
  useShellKeys({ selected, adding, onAdd: addMachine, onToggleRail: toggleRail, onEscape: () => setSelected(null) });

  useEffect(() => {
    if (!stopFailure) return;
    const timer = setTimeout(() => setStopFailure(''), STOP_FAILURE_MS);
    return () => clearTimeout(timer);
  }, [stopFailure]);

  const finishOnboarding = useCallback(
    async (hostId?: string, vmId?: string) => {
      writeKey(KEYS.onboardingComplete, ONBOARDING_MARKER);
      setOnboardingComplete(true);
      setJustFinishedSetup(true);
      setProfileName((readKey(KEYS.profileName) ?? '').trim());
      if (vmId) fleet.openWhenReady = vmId;
      const hosts = await fleet.fullRefresh();
      if (hostId) openMachine(hostId);
      // A warm spare can be ready before setup has finished.
      const ready = vmId ? fleet.state.vms.find((v) => v.id === vmId) : undefined;
      if (ready && ready.state === 'running' && ready.hostId && hosts.some((h) => h.id === ready.hostId)) {
        fleet.openWhenReady = null;
        openMachine(ready.hostId);
      }
    },
    [fleet, openMachine],
  );

  const machineAdded = useCallback(
    async (hostId: string) => {
      setAdding(false);
      setPage('machines');
      await fleet.fullRefresh();
      openMachine(hostId);
    },
    [fleet, openMachine],
  );

  const vmLaunched = useCallback(
    (vm: VmInstance) => {
      fleet.openWhenReady = vm.id;
      fleet.patchVm(vm);
      setPage('machines');
    },
    [fleet],
  );

  if (needsToken) {
    return (
      <NoTokenScreen refused={tokenRefused} onToken={adoptToken} />
    );
  }
  if (requiresSignIn && authPhase === 'checking') return <LoadingScreen />;
  if (requiresSignIn && authPhase === 'signedOut') {
    return <SignInScreen onAuthenticated={(profile, token) => adoption.authenticated(profile, token)} />;
  }
  if (desktopPhase !== 'ready') {
    return (
      <DesktopScreen
        phase={desktopPhase}
        paused={consentPaused}
        error={desktopError}
        onAllow={() => void bootstrap(true)}
        onNotNow={() => setConsentPaused(true)}
        onReview={() => setConsentPaused(false)}
      />
    );
  }
  if (state.loading) return <LoadingScreen />;
  if (!onboardingComplete || (worksLocally && state.hosts.length === 0 && state.vms.length === 0)) {
    return (
      <OnboardingFlow
        hosts={state.hosts}
        onComplete={finishOnboarding}
        onAuthenticated={(profile, token) => adoption.authenticated(profile, token)}
      />
    );
  }

  const railShown = narrow ? railOpen : !(railFolded && selected !== null);
  const email = readKey(KEYS.profileEmail);
  return (
    <div className={`layout${railShown ? '' : ' rail-folded'}${narrow ? ' narrow' : ''}`}>
      {narrow && railShown && (
        <button type="button" className="rail-backdrop" aria-label="Close the machines list" onClick={() => setRailOpen(false)} />
      )}
      {railShown && (
        <Rail
          hosts={state.hosts}
          runners={state.runners}
          sessions={state.sessions}
          vms={state.vms}
          onVmChanged={(vm) => fleet.patchVm(vm)}
          selected={selected}
          connected={state.connected}
          displayName={displayNameFor(profileName, email)}
          onHome={() => {
            setRailOpen(false);
            goHome();
          }}
          onOpen={openMachine}
          onAdd={addMachine}
          onSettings={() => {
            setRailOpen(false);
            setSelected(null);
            setPage('settings');
          }}
        />
      )}
      <MainArea
        fleet={state}
        controller={fleet}
        page={page}
        selected={selected}
        profileName={profileName}
        justFinishedSetup={justFinishedSetup}
        railFolded={!railShown}
        narrow={narrow}
        onToggleRail={toggleRail}
        onLeave={goHome}
        onOpen={openMachine}
        onSettings={() => {
          setSelected(null);
          setPage('settings');
        }}
        onCancelNewMachine={goHome}
        onConnectExisting={() => setAdding(true)}
        onAdd={addMachine}
        onVmLaunched={vmLaunched}
        onStopFailed={setStopFailure}
        onSaveName={(name) => {
          const trimmed = name.trim();
          writeKey(KEYS.profileName, trimmed);
          setProfileName(trimmed);
        }}
      />
      {adding && <AddMachineDialog onClose={closeAdding} onAdded={(hostId) => void machineAdded(hostId)} />}
      <div className="notices">
        <UpdateNotices />
        {stopFailure && (
          <div className="notice plate" role="alert">
            <p>{stopFailure}</p>
            <button type="button" onClick={() => setStopFailure('')}>
              Dismiss
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

function AddMachineDialog(props: { onClose: () => void; onAdded: (hostId: string) => void }) {
  const { onClose } = props;
  useEffect(() => {
    // Escape belongs to the dialog while it is open; the page's own Escape must not see it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onClose]);
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="dialog plate add-dialog" role="dialog" aria-modal="true" aria-label="Add a machine">
        <button type="button" className="dialog-close" aria-label="Close" onClick={onClose}>
          ×
        </button>
        <AddMachineFlow onAdded={props.onAdded} onCancel={onClose} />
      </div>
    </div>
  );
}
