// First-run setup: cloud account, GitHub, name, agents and the first machine, ending on a usable machine or
// a cloud machine on its way. Sign-in itself comes before (the shell shows it); Back from the first step
// returns to it where sign-in is required.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../api';
import { errorText } from '../api/errors';
import type { AwsStatus, BillingSummary, GithubStatus, Host, SshHost, ToolchainScan, VmInstance } from '../api/types';
import { analytics } from '../analytics/analytics';
import { SignInScreen } from '../auth/SignInScreen';
import { githubRepositoryAccess, requiresSignIn, scansLocally } from '../config';
import { GithubConnectCard } from '../github/GithubConnectCard';
import { useGithubConnection } from '../github/connection';
import { AWS_CONSENT_DECLINED, recordAwsConsent } from '../home/aws';
import { AwsConnectCard } from '../home/AwsConnectCard';
import { AddMachineFlow } from '../machines/AddMachineFlow';
import { importSshHosts, installQuestion, preinstallAgents } from '../machines/hosts';
import { KEYS, readKey, writeKey } from '../state/storage';
import { agentLabel } from '../workspace/agents';
import { AgentsStep } from './AgentsStep';
import { LaunchHalf, MachinesHalf } from './MachineStep';
import { OnboardingRail } from './OnboardingRail';
import { probeHost, type HostReach } from './probe';
import {
  cloudApplies, finishBlocked, githubVisible, installedIds, machinesFooter, mergeRescan, NUMBERED_STEPS, previousStep,
  saveEnabledAgents, SHOWN_HOSTS, showsLaunchHalf, visibleSteps, type Half, type Step,
} from './steps';
import './onboarding.css';

export interface OnboardingProps {
  hosts: Host[];
  onComplete: (hostId?: string, vmId?: string) => void | Promise<void>;
  onAuthenticated?: (profile: string, token?: string) => void;
}

export function OnboardingFlow(props: OnboardingProps) {
  const [step, setStep] = useState<Step>('cloud');
  const [name, setName] = useState(() => readKey(KEYS.profileName) ?? '');
  const [scan, setScan] = useState<ToolchainScan | null>(null);
  const [scanDone, setScanDone] = useState(false);
  const [rescanning, setRescanning] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const touched = useRef(false);
  const [aws, setAws] = useState<AwsStatus | null>(null);
  const [awsChecked, setAwsChecked] = useState(false);
  const [cloudDeclined, setCloudDeclined] = useState(() => readKey(KEYS.awsConsent) === AWS_CONSENT_DECLINED);
  const [github, setGithub] = useState<GithubStatus | null>(null);
  const [githubUnavailable, setGithubUnavailable] = useState(false);
  const [githubKnown, setGithubKnown] = useState(false);
  const [githubSkipped, setGithubSkipped] = useState(false);
  const githubPassed = useRef(false);
  const [billing, setBilling] = useState<BillingSummary | null>(null);
  const billingAsked = useRef(false);
  const [discovered, setDiscovered] = useState<SshHost[] | null>(null);
  const [keys, setKeys] = useState<string[]>([]);
  const [reach, setReach] = useState<Record<string, HostReach>>({});
  const inventoryRead = useRef(false);
  const [half, setHalf] = useState<Half>('auto');
  const [adding, setAdding] = useState(false);
  const [finishing, setFinishing] = useState(false);
  const [error, setError] = useState('');

  const visible = visibleSteps({ aws, githubUnavailable, github });
  // The card's own reading of the connection, polled while a device flow is pending.
  const githubConnection = useGithubConnection(api, githubRepositoryAccess && step === 'github');
  const canLaunch = billing !== null;

  // Background work once the account is behind: the cloud status, the agent scan and the GitHub status.
  const started = useRef(false);
  useEffect(() => {
    if (step === 'account' || started.current) return;
    started.current = true;
    api.awsStatus().then(setAws, () => setAws(null)).finally(() => setAwsChecked(true));
    api.toolchain(true).then(
      (answer) => {
        setScan(answer.scan);
        if (!touched.current) setSelected(installedIds(answer.scan));
      },
      (caught) => setError(errorText(caught)),
    ).finally(() => setScanDone(true));
    if (!githubRepositoryAccess) {
      setGithubUnavailable(true);
      setGithubKnown(true);
    } else {
      api.githubStatus().then(
        (status) => setGithub(status),
        // Any failure, a 501 included, takes the GitHub step away rather than showing an error.
        () => setGithubUnavailable(true),
      ).finally(() => setGithubKnown(true));
    }
  }, [step]);

  useEffect(() => {
    if (billingAsked.current || !['name', 'agents', 'ssh'].includes(step)) return;
    billingAsked.current = true;
    api.billing().then(setBilling, () => setBilling(null));
  }, [step]);

  const nextAfter = useCallback(
    (from: Step): Step => {
      const order: Step[] = ['account', ...NUMBERED_STEPS];
      for (const s of order.slice(order.indexOf(from) + 1)) {
        if (s === 'cloud' && !cloudApplies(aws)) continue;
        if (s === 'github' && githubKnown && !githubVisible({ aws, githubUnavailable, github })) continue;
        return s;
      }
      return 'ssh';
    },
    [aws, github, githubKnown, githubUnavailable],
  );

  // Skip rules that move on by themselves.
  useEffect(() => {
    if (step === 'cloud' && awsChecked && (!cloudApplies(aws) || aws?.connected || cloudDeclined)) setStep(nextAfter('cloud'));
  }, [step, awsChecked, aws, cloudDeclined, nextAfter]);
  useEffect(() => {
    if (step !== 'github' || !githubKnown) return;
    if (!githubVisible({ aws, githubUnavailable, github })) setStep(nextAfter('github'));
    else if (github?.connected && !githubPassed.current) {
      githubPassed.current = true;
      setStep(nextAfter('github'));
    }
  }, [step, githubKnown, github, githubUnavailable, aws, nextAfter]);

  // The SSH inventory on arrival at the last step, and one probe of each shown host.
  useEffect(() => {
    if (step !== 'ssh' || inventoryRead.current) return;
    inventoryRead.current = true;
    Promise.all([api.sshHosts(), api.sshKeys()]).then(
      ([h, k]) => {
        const list = Array.isArray(h.hosts) ? h.hosts : [];
        setDiscovered(list);
        setKeys(Array.isArray(k.keys) ? k.keys : []);
        for (const host of list.slice(0, SHOWN_HOSTS)) {
          setReach((r) => ({ ...r, [host.alias]: 'checking' }));
          void probeHost(host, api, scansLocally).then((verdict) => setReach((r) => ({ ...r, [host.alias]: verdict })));
        }
      },
      (caught) => {
        setError(errorText(caught));
        setDiscovered([]);
      },
    );
  }, [step]);

  const back = () => {
    if (step === 'ssh' && half !== 'auto') {
      setHalf('auto');
      return;
    }
    const previous = previousStep(step, visible, requiresSignIn);
    if (!previous) return;
    if (previous === 'cloud') setCloudDeclined(false);
    setError('');
    setStep(previous);
  };

  const storeAnswers = () => {
    writeKey(KEYS.profileName, name.trim());
    saveEnabledAgents(selected);
  };

  const complete = async (hostId?: string, vmId?: string) => {
    await props.onComplete(hostId, vmId);
    analytics.capture('setup_completed', {
      agents: selected.length,
      machines: props.hosts.length,
      arrival: vmId ? 'cloud_vm' : 'own_machine',
    });
  };

  const finish = async (hostId?: string, vmId?: string) => {
    setFinishing(true);
    setError('');
    try {
      storeAnswers();
      if (!scansLocally && discovered) {
        const known = new Set(props.hosts.map((h) => h.alias));
        const fresh = discovered.filter((h) => !known.has(h.alias));
        const metadata = selected[0] ? { defaultTool: selected[0] } : {};
        const added = await importSshHosts(api, fresh, metadata, (event, properties) =>
          analytics.capture(event as 'host_added', properties as Record<string, string>),
        );
        if (added.length > 0 && selected.length > 0 &&
            window.confirm(installQuestion(added.map((h) => h.alias), selected.map(agentLabel)))) {
          for (const host of added) preinstallAgents(api, host.alias, selected);
        }
      }
      await complete(hostId, vmId);
    } catch (caught) {
      setError(errorText(caught));
      setFinishing(false);
    }
  };

  const machineAdded = async (hostId: string) => {
    setAdding(false);
    try {
      storeAnswers();
      await complete(hostId);
    } catch (caught) {
      setError(errorText(caught));
    }
  };

  const chooseCloud = () => {
    if (cloudApplies(aws) && !aws?.connected) {
      setCloudDeclined(false);
      setStep('cloud');
      return;
    }
    setHalf('vm');
  };

  if (step === 'account') {
    return <SignInScreen onAuthenticated={(profile, token) => {
      writeKey(KEYS.profileEmail, profile);
      props.onAuthenticated?.(profile, token);
      setStep('cloud');
    }} />;
  }

  const launchHalf = step === 'ssh' && showsLaunchHalf(half, canLaunch, aws);
  const blocked = finishBlocked(scansLocally, discovered, props.hosts.length);
  const facts = {
    aws, cloudDeclined, github, githubSkipped, name, selectedNames: selected.map(agentLabel),
  };

  let body: React.ReactNode;
  let footer: React.ReactNode = null;
  const backButton = previousStep(step, visible, requiresSignIn) || (step === 'ssh' && half !== 'auto') ? (
    <button type="button" onClick={back} disabled={finishing}>
      Back
    </button>
  ) : null;

  if (step === 'cloud') {
    const waiting = !awsChecked || !cloudApplies(aws) || aws?.connected || cloudDeclined;
    body = waiting ? (
      <div className="spinner" role="status" aria-label="Checking your cloud account" />
    ) : (
      <>
        <div className="faint-heading">Your cloud</div>
        <p className="muted">Nothing has been connected yet — Mavo asks first.</p>
        <AwsConnectCard
          api={api}
          onConnected={(status) => {
            setAws(status);
            setStep(nextAfter('cloud'));
          }}
          onSkip={() => {
            recordAwsConsent(false);
            setCloudDeclined(true);
            setStep(nextAfter('cloud'));
          }}
        />
      </>
    );
  } else if (step === 'github') {
    if (!githubKnown || (github?.connected && !githubPassed.current)) {
      body = <p className="muted">Checking your GitHub connection…</p>;
    } else if (github?.connected) {
      body = (
        <>
          <h1>GitHub is connected</h1>
          <p>Signed in as <strong>{github.login}</strong>.</p>
        </>
      );
      footer = (
        <button type="button" className="primary" onClick={() => setStep(nextAfter('github'))}>
          Continue
        </button>
      );
    } else {
      body = (
        <>
          <h1>Connect GitHub</h1>
          <GithubConnectCard
            api={api}
            connection={githubConnection}
            onConnected={(status) => {
              setGithub(status);
              githubPassed.current = true;
              setStep(nextAfter('github'));
            }}
            onSkip={requiresSignIn ? undefined : () => {
              setGithubSkipped(true);
              setStep(nextAfter('github'));
            }}
          />
        </>
      );
    }
  } else if (step === 'name') {
    const ok = name.trim() !== '';
    body = (
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (ok) setStep(nextAfter('name'));
        }}
      >
        <h1>What's your name?</h1>
        <p className="muted">This is how your machines will know you.</p>
        <label className="field">
          <span>Name</span>
          <input autoFocus value={name} placeholder="Ada Lovelace" onChange={(e) => setName(e.target.value)} />
        </label>
        <button type="submit" hidden />
      </form>
    );
    footer = (
      <button type="button" className="primary" disabled={!ok} onClick={() => setStep(nextAfter('name'))}>
        Continue
      </button>
    );
  } else if (step === 'agents') {
    body = (
      <AgentsStep
        scan={scan}
        scanDone={scanDone}
        selected={selected}
        rescanning={rescanning}
        onSelect={(ids) => {
          touched.current = true;
          setSelected(ids);
        }}
        onRescan={() => {
          setRescanning(true);
          setError('');
          api.toolchain(true).then(
            (answer) => {
              setSelected((current) => mergeRescan(current, scan, answer.scan));
              setScan(answer.scan);
            },
            (caught) => setError(errorText(caught)),
          ).finally(() => setRescanning(false));
        }}
      />
    );
    footer = (
      selected.length === 0 ? (
        // Nothing installed yet is no reason to stop here: every agent stays offered until one is picked.
        <button type="button" onClick={() => setStep('ssh')}>
          Decide later
        </button>
      ) : (
        <button type="button" className="primary" onClick={() => setStep('ssh')}>
          Continue
        </button>
      )
    );
  } else if (launchHalf) {
    body = (
      <LaunchHalf
        billing={billing}
        defaultAgent={selected[0]}
        ownAccount={aws?.connected === true}
        onLaunched={(vm: VmInstance) => void finish(undefined, vm.id)}
        onUseOwn={() => setHalf('own')}
      />
    );
    footer = props.hosts.length > 0 ? (
      <button type="button" onClick={() => void finish()} disabled={finishing}>
        Skip for now
      </button>
    ) : null;
  } else {
    body = (
      <MachinesHalf hosts={discovered} known={props.hosts} reach={reach} canLaunch={canLaunch} onAddManually={() => setAdding(true)}
        onChooseCloud={chooseCloud} />
    );
    const note = machinesFooter(blocked, discovered, keys.length, scansLocally, props.hosts.length);
    footer = (
      <>
        {note && <span className="muted footer-note">{note}</span>}
        <button type="button" className="primary" disabled={finishing || discovered === null || blocked}
          onClick={() => void finish()}>
          Finish setup
        </button>
      </>
    );
  }

  return (
    <div className="onboarding">
      <OnboardingRail visible={visible} current={step} facts={facts} />
      <main className="onboarding-main">
        <div className="onboarding-step">{body}</div>
        {error && <p className="error-line" role="alert">{error}</p>}
        <div className="onboarding-footer">
          {backButton}
          <span className="spacer" />
          {footer}
        </div>
      </main>
      {adding && (
        <div className="dialog-backdrop">
          <div className="dialog plate add-dialog" role="dialog" aria-modal="true" aria-label="Add a machine">
            <AddMachineFlow embedded onAdded={(hostId) => void machineAdded(hostId)} onCancel={() => setAdding(false)} />
          </div>
        </div>
      )}
    </div>
  );
}
