// The launch form for a managed VM: name, coding agent, optional repository, and the facts of the machine.
import { useEffect, useRef, useState } from 'react';
import type { Api } from '../api/client';
import { ApiError, errorTextWithGuidance } from '../api/errors';
import type { BillingSummary, GithubStatus, VmInstance } from '../api/types';
import { analytics, vmLaunchFailureReason } from '../analytics/analytics';
import { invoke } from '../desktop/bridge';
import { githubRepositoryAccess, insideDesktop } from '../config';
import { loadEnabledAgents, OFFERED_AGENTS } from '../workspace/agents';
import {
  CARD_STEP_CODES, filterSuggestions, initialAgent, NAME_LIMIT, needsCardStep, normaliseRepository, REPOSITORY_HINT,
  REPOSITORY_LIMIT,
} from './launchRules';

export type LaunchApi = Pick<Api, 'launchVm' | 'githubStatus' | 'githubRepos' | 'billingPortal'>;

function openExternal(url: string): void {
  if (insideDesktop) invoke('open_external', { url }).catch(() => {});
  else window.open(url, '_blank', 'noopener,noreferrer');
}

export function VmLaunchPanel(props: {
  api: LaunchApi;
  billing: BillingSummary | null;
  defaultAgent?: string;
  ownAccount?: boolean;
  onLaunched: (vm: VmInstance) => void;
  onClose?: () => void;
  extraButtons?: React.ReactNode;
}) {
  const offered = OFFERED_AGENTS.map((a) => a.id);
  const [name, setName] = useState('');
  const [agent, setAgent] = useState(() => initialAgent(props.defaultAgent, loadEnabledAgents(), offered));
  const [repository, setRepository] = useState('');
  const [repoInvalid, setRepoInvalid] = useState(false);
  const [github, setGithub] = useState<GithubStatus | null>(null);
  const [repos, setRepos] = useState<string[] | null>(null);
  const [showSuggestions, setShowSuggestions] = useState(false);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState('');
  const [cardStep, setCardStep] = useState(false);
  const reloadRepos = useRef(true);

  useEffect(() => {
    let live = true;
    // With repository access switched off no GitHub request is made and the repository field stays hidden.
    if (!githubRepositoryAccess) return;
    props.api.githubStatus().then((s) => live && setGithub(s), () => live && setGithub(null));
    return () => {
      live = false;
    };
  }, [props.api]);

  const focusRepository = () => {
    setShowSuggestions(true);
    if (!reloadRepos.current) return;
    reloadRepos.current = false;
    props.api.githubRepos().then(
      (answer) => setRepos((answer.repositories ?? []).map((r) => r.fullName).filter((n) => typeof n === 'string')),
      () => setRepos([]),
    );
  };
  const leaveRepository = () => {
    setTimeout(() => setShowSuggestions(false), 150);
    const normal = normaliseRepository(repository);
    if (normal === null) setRepoInvalid(true);
    else {
      setRepoInvalid(false);
      setRepository(normal);
    }
  };

  const launch = async () => {
    if (needsCardStep(props.billing) && !cardStep) {
      setCardStep(true);
      return;
    }
    const repo = normaliseRepository(repository);
    if (repo === null) {
      setRepoInvalid(true);
      return;
    }
    setWorking(true);
    setError('');
    try {
      const vm = await props.api.launchVm(agent, name.trim() || undefined, repo || undefined);
      analytics.capture('vm_launched', { tier: vm.tier ?? '', agent, repository: repo !== '' });
      props.onLaunched(vm);
    } catch (caught) {
      analytics.capture('vm_launch_failed', { reason: vmLaunchFailureReason(caught) });
      if (caught instanceof ApiError && CARD_STEP_CODES.includes(caught.code)) setCardStep(true);
      else setError(errorTextWithGuidance(caught));
    } finally {
      setWorking(false);
    }
  };

  const openPaymentPage = async () => {
    try {
      const { url } = await props.api.billingPortal({ returnUrl: window.location.href });
      openExternal(url);
    } catch (caught) {
      setError(errorTextWithGuidance(caught));
    }
  };

  const dialog = props.onClose !== undefined;
  const body = (
    <section className={`plate launch-panel${dialog ? ' dialog' : ''}`} aria-label="Launch a cloud machine" role={dialog ? 'dialog' : undefined}>
      <header className="panel-head">
        <h2>New cloud machine</h2>
        {dialog && (
          <button type="button" className="close" aria-label="Close" onClick={props.onClose}>
            ×
          </button>
        )}
      </header>
      {cardStep ? (
        <div className="card-step">
          <p>Add a payment method to launch machines. Launching continues once it is saved.</p>
          <button type="button" className="primary" onClick={() => void openPaymentPage()}>
            Add a payment method
          </button>
        </div>
      ) : (
        <>
          <label className="field">
            <span>Name</span>
            <input value={name} maxLength={NAME_LIMIT} placeholder="Cloud VM" onChange={(e) => setName(e.target.value)} />
          </label>
          <label className="field">
            <span>Coding agent</span>
            <select value={agent} onChange={(e) => setAgent(e.target.value)}>
              {OFFERED_AGENTS.map((a) => (
                <option key={a.id} value={a.id}>
                  {a.label}
                </option>
              ))}
            </select>
          </label>
          {github?.connected && (
            <div className="field repo-field">
              <label htmlFor="launch-repository">Repository (optional)</label>
              <input id="launch-repository" value={repository} maxLength={REPOSITORY_LIMIT} placeholder="owner/repository"
                autoComplete="off" onFocus={focusRepository} onBlur={leaveRepository}
                onChange={(e) => setRepository(e.target.value)} aria-invalid={repoInvalid} />
              {showSuggestions && repos && (
                <ul className="suggestions" role="listbox">
                  {filterSuggestions(repos, repository).map((r) => (
                    <li key={r} role="option" aria-selected={false} onMouseDown={() => setRepository(r)}>
                      {r}
                    </li>
                  ))}
                  {github.installUrl && (
                    <li role="option" aria-selected={false} onMouseDown={() => {
                      reloadRepos.current = true;
                      openExternal(github.installUrl!);
                    }}>
                      Choose repositories on GitHub
                    </li>
                  )}
                </ul>
              )}
              {repoInvalid && <p className="error-line">{REPOSITORY_HINT}</p>}
            </div>
          )}
          <ul className="facts">
            <li>Ubuntu, ready in seconds.</li>
            <li>2 vCPU, 8 GB memory, 100 GB disk.</li>
            {props.ownAccount && <li>Runs in your AWS account, on your bill. Mavo charges nothing.</li>}
            {props.ownAccount && <li>Stops itself when idle, even with Mavo closed.</li>}
          </ul>
        </>
      )}
      {error && <p className="error-line" role="alert">{error}</p>}
      <div className="actions">
        {props.extraButtons}
        {dialog && (
          <button type="button" onClick={props.onClose}>
            Cancel
          </button>
        )}
        <button type="button" className="primary" disabled={working || repoInvalid} onClick={() => void launch()}>
          {working ? 'Launching…' : 'Launch'}
        </button>
      </div>
    </section>
  );
  return dialog ? <div className="dialog-backdrop">{body}</div> : body;
}
