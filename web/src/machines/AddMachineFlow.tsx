// Adding a machine by pasting its ssh command: form, host key, sign-in, naming and the runner install; a paste
// of several machines goes to the batch screen.
import { agentLabel } from '../workspace/agents';
import { thisComputer } from '../shell/platform';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { api } from '../api/client';
import { errorText } from '../api/errors';
import type { FoundSshKey, Host, HostKeyScan } from '../api/types';
import { analytics } from '../analytics/analytics';
import { scansLocally } from '../config';
import { invoke } from '../desktop/bridge';
import { loadEnabledAgents } from '../workspace/agents';
import { BatchView } from './BatchView';
import type { GrantInput } from './batch';
import { preinstallAgents } from './hosts';
import { resolveIdentityPath } from './identity';
import {
  addMachine, deriveForm, grantAndProbe, hardwareLine, identityToResolve, probeAndRoute, recognitionNote, retryProbe,
  suggestAlias, toolLines, type FlowDeps, type FormFields, type ProbeOk,
} from './singleFlow';
import { alreadyAddedText, existingHost, targetError } from './target';
import './machines.css';

type Step = 'form' | 'fingerprint' | 'denied' | 'setup' | 'batch';
type Busy = '' | 'checking' | 'connecting' | 'trusting' | 'granting' | 'retrying' | 'watching' | 'adding';

const QUIET_PROBE_MS = 6000;
const COPIED_MS = 1600;
const FIELD_MAX_PX = 168;

function defaultDeps(): FlowDeps {
  return {
    api,
    scansLocally,
    grantRemoteAccess: scansLocally ? (input: GrantInput) => invoke('grant_remote_access', { ...input }) : undefined,
    preinstallAgents: (alias) =>
      preinstallAgents(api, alias, loadEnabledAgents(), (q) => window.confirm(q), agentLabel),
    track: (event, props) => analytics.capture(event as Parameters<typeof analytics.capture>[0], props),
  };
}

function useElapsed(running: boolean): number {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    if (!running) return;
    setSeconds(0);
    const started = Date.now();
    const timer = setInterval(() => setSeconds(Math.floor((Date.now() - started) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [running]);
  return seconds;
}

function CopyButton(props: { text: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <button
      type="button"
      onClick={() => {
        void navigator.clipboard?.writeText(props.text).catch(() => {});
        setCopied(true);
      }}
    >
      {copied ? 'Copied' : 'Copy'}
    </button>
  );
}

function Progress(props: { label: string; seconds: number }) {
  return (
    <div className="add-progress" role="status">
      <span className="spinner" aria-hidden="true" />
      <span>{props.label}</span>
      <span className="muted small">{props.seconds > 0 ? `${props.seconds}s` : ''}</span>
    </div>
  );
}

export function AddMachineFlow(props: {
  onAdded: (hostId: string) => void;
  onCancel?: () => void;
  embedded?: boolean;
  deps?: FlowDeps;
}) {
  const deps = useMemo(() => props.deps ?? defaultDeps(), [props.deps]);
  const [hosts, setHosts] = useState<Host[]>([]);
  const [step, setStep] = useState<Step>('form');
  const [busy, setBusy] = useState<Busy>('');
  const [text, setText] = useState('');
  const [fields, setFields] = useState<FormFields>({ entries: [], target: null });
  const [error, setError] = useState('');
  const [scan, setScan] = useState<HostKeyScan | null>(null);
  const [identity, setIdentity] = useState<string | undefined>();
  const [denied, setDenied] = useState('');
  const [publicKey, setPublicKey] = useState('');
  const [probe, setProbe] = useState<ProbeOk | null>(null);
  const [alias, setAlias] = useState('');
  const [aliasTyped, setAliasTyped] = useState(false);
  const [nameError, setNameError] = useState('');
  const [stage, setStage] = useState<'adding' | 'installing'>('adding');
  const [partial, setPartial] = useState<{ host: Host; message: string } | null>(null);
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  const busyRef = useRef<Busy>('');
  const keySearch = useRef<Promise<FoundSshKey[]> | null>(null);
  const alive = useRef(true);
  const elapsed = useElapsed(busy === 'connecting' || busy === 'adding' || busy === 'trusting' || busy === 'checking');

  useEffect(() => {
    alive.current = true;
    api.hosts().then((r) => alive.current && setHosts(r.hosts), () => {});
    return () => {
      alive.current = false;
    };
  }, []);

  // One action at a time: a second one is refused while a marker is set; an action may move through phases
  // (checking, then connecting) and clears whatever phase it ended in.
  const act = useCallback(async (marker: Exclude<Busy, ''>, work: (phase: (m: Exclude<Busy, ''>) => void) => Promise<void>) => {
    if (busyRef.current) return;
    const phase = (m: Exclude<Busy, ''>) => {
      busyRef.current = m;
      setBusy(m);
    };
    phase(marker);
    try {
      await work(phase);
    } finally {
      busyRef.current = '';
      if (alive.current) setBusy('');
    }
  }, []);

  const edit = (value: string) => {
    setText(value);
    setError('');
    const next = deriveForm(value, deps.scansLocally);
    setFields(next);
    // A key generated or chosen for the previous command belongs to that command.
    setIdentity(undefined);
    const pasted = identityToResolve(next.entries, deps.scansLocally);
    if (pasted) {
      keySearch.current ??= deps.api.searchSshKeys().then((r) => r.keys, () => []);
      keySearch.current.then(
        (keys) => {
          const path = resolveIdentityPath(pasted, keys);
          if (path && alive.current) setFields((f) => (f.entries === next.entries ? { ...f, identity: path } : f));
        },
        () => {},
      );
    }
  };

  useEffect(() => {
    const el = fieldRef.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, FIELD_MAX_PX)}px`;
  }, [text, step]);

  const toSetup = (result: ProbeOk) => {
    setProbe(result);
    if (!aliasTyped && fields.target) setAlias(suggestAlias(result.remote, fields.target.hostname, hosts));
    setNameError('');
    setStep('setup');
  };

  const connect = async () => {
    const target = fields.target;
    if (!target) return;
    const outcome = await probeAndRoute(deps, target, identity ?? fields.identity, fields.localIdentity);
    if (!alive.current) return;
    setIdentity(outcome.identity);
    if (outcome.kind === 'setup') toSetup(outcome.probe);
    else if (outcome.kind === 'form') {
      setError(outcome.error);
      setStep('form');
    } else {
      setDenied(outcome.message);
      setPublicKey('');
      setStep('denied');
      if (outcome.identity) {
        deps.api.sshPublicKey(outcome.identity).then((r) => alive.current && setPublicKey(r.publicKey), () => {});
      }
    }
  };

  const submit = () =>
    act('checking', async (phase) => {
      if (fields.entries.length > 1) {
        setStep('batch');
        return;
      }
      const target = fields.target;
      const raw = fields.entries[0]?.raw ?? text;
      const invalid = target ? targetError(target, raw) : targetError({}, raw);
      if (invalid || !target) {
        setError(invalid ?? '');
        return;
      }
      const existing = existingHost(target, hosts);
      if (existing) {
        setError(alreadyAddedText(existing.alias));
        return;
      }
      let found: HostKeyScan;
      try {
        found = await deps.api.manualHostKey({ hostname: target.hostname, port: target.port });
      } catch (e) {
        setError(errorText(e));
        return;
      }
      if (!alive.current) return;
      if (found.state !== 'known') {
        setScan(found);
        setStep('fingerprint');
        return;
      }
      phase('connecting');
      await connect();
    });

  const trust = () =>
    act('trusting', async (phase) => {
      const target = fields.target;
      if (!target || !scan) return;
      try {
        await deps.api.manualTrustHostKey({ hostname: target.hostname, port: target.port, keyLine: scan.keyLine });
      } catch (e) {
        setError(errorText(e));
        setStep('form');
        return;
      }
      phase('connecting');
      await connect();
    });

  const tryAgain = (marker: 'retrying' | 'watching') =>
    act(marker, async () => {
      const target = fields.target;
      if (!target) return;
      const result = await retryProbe(deps, target, identity);
      if (!alive.current) return;
      if (typeof result !== 'string') toSetup(result);
      else if (marker === 'retrying') setDenied(result);
    });

  const authorize = () =>
    act('granting', async () => {
      const target = fields.target;
      if (!target || !identity) return;
      try {
        const result = await grantAndProbe(deps, target, identity, fields.localIdentity, 1);
        if (!alive.current) return;
        if (result.ok) toSetup(result);
        else setDenied(result.error.message);
      } catch (e) {
        setDenied(errorText(e));
      }
    });

  // While the denied step shows, a quiet probe notices a key installed some other way.
  const quietProbe = useRef(() => {});
  quietProbe.current = () => void tryAgain('watching');
  useEffect(() => {
    if (step !== 'denied') return;
    const timer = setInterval(() => {
      if (!busyRef.current) quietProbe.current();
    }, QUIET_PROBE_MS);
    return () => clearInterval(timer);
  }, [step]);

  const add = () =>
    act('adding', async () => {
      const target = fields.target;
      if (!target || !probe) return;
      const outcome = await addMachine(deps, { alias, target, identity, probe, hosts }, (s) => alive.current && setStage(s));
      if (!alive.current) return;
      if (outcome.kind === 'invalid' || outcome.kind === 'failed') setNameError(outcome.message);
      else if (outcome.kind === 'partial') setPartial(outcome);
      else props.onAdded(outcome.host.id);
    });

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      if (fields.entries.length === 1 && !busy) void submit();
    }
  };

  const note = recognitionNote(fields);
  const target = fields.target;
  const cancel = props.onCancel && (
    <button type="button" onClick={props.onCancel}>Cancel</button>
  );

  let body;
  if (step === 'batch') {
    body = (
      <BatchView
        options={{
          entries: fields.entries, existingHosts: hosts, api: deps.api, scansLocally: deps.scansLocally,
          grantRemoteAccess: deps.grantRemoteAccess, preinstallAgents: deps.preinstallAgents, track: deps.track, delay: deps.delay,
        }}
        onDone={(first) => (first ? props.onAdded(first.id) : props.onCancel?.())}
        onCancel={() => (props.onCancel ? props.onCancel() : setStep('form'))}
      />
    );
  } else if (step === 'fingerprint' && scan && target) {
    body = (
      <div className="add-step">
        <h2>Check the machine's key</h2>
        <p className="muted">First time connecting to <strong>{target.hostname}</strong>. Make sure this is the key the machine shows.</p>
        <div className="fingerprint-box">
          <div className="small muted">{scan.keyType}</div>
          <code className="fingerprint">{scan.fingerprint}</code>
          <CopyButton text={scan.fingerprint} />
        </div>
        {scan.state === 'mismatch' && (
          <p className="warning-box">
            This address already had a different key in known_hosts. Continue only if the machine was re-provisioned on purpose — the old entry will be replaced.
          </p>
        )}
        {busy === 'connecting' || busy === 'trusting' ? <Progress label={`Signing in to ${target.hostname}…`} seconds={elapsed} /> : null}
        <div className="actions dialog-footer">
          <button type="button" disabled={busy !== ''} onClick={() => setStep('form')}>Back</button>
          <button type="button" className="primary" disabled={busy !== ''} onClick={() => void trust()}>Trust</button>
        </div>
      </div>
    );
  } else if (step === 'denied' && target) {
    body = (
      <div className="add-step">
        <h2>Key not authorized</h2>
        <p className="error-line">{denied}</p>
        {!publicKey && !deps.scansLocally && identity && (
          <p className="muted small">
            Add the public half of {identity.slice(identity.lastIndexOf('/') + 1)} to ~/.ssh/authorized_keys for {target.user} on {target.hostname}, then try again.
          </p>
        )}
        {publicKey && !deps.scansLocally && (
          <>
            <p className="muted small">Add this key to ~/.ssh/authorized_keys for {target.user} on {target.hostname}, then try again:</p>
            <div className="fingerprint-box">
              <code className="public-key">{publicKey}</code>
              <CopyButton text={publicKey} />
            </div>
          </>
        )}
        {deps.scansLocally && (
          <div className="fingerprint-box">
            <div>
              <div>From {thisComputer()}</div>
              <div className="small muted">{fields.localIdentity ?? 'key from your ssh agent'}</div>
            </div>
            <button type="button" className="primary" disabled={!publicKey || busy !== ''} onClick={() => void authorize()}>Authorize</button>
          </div>
        )}
        {(busy === 'retrying' || busy === 'granting') && <Progress label="Trying again…" seconds={0} />}
        <div className="actions dialog-footer">
          <button type="button" disabled={busy !== '' && busy !== 'watching'} onClick={() => setStep('form')}>Edit the command</button>
          <button type="button" disabled={busy !== ''} onClick={() => void tryAgain('retrying')}>Try again</button>
        </div>
      </div>
    );
  } else if (step === 'setup' && probe && target) {
    const facts = probe.remote;
    body = (
      <div className="add-step">
        <h2>Mavo is in</h2>
        <div className="facts">
          <div>{hardwareLine(facts)}</div>
          <div>{facts.tmuxVersion ? `tmux ${facts.tmuxVersion}` : 'tmux not found'}</div>
          {toolLines(probe.toolchain).map((line) => <div key={line} className="muted">{line}</div>)}
        </div>
        {partial ? (
          <>
            <p className="warning-box">{partial.message}</p>
            <div className="actions dialog-footer">
              <button type="button" className="primary" onClick={() => props.onAdded(partial.host.id)}>Done</button>
            </div>
          </>
        ) : (
          <>
            <label className="field">
              <span>Call it</span>
              <input
                value={alias}
                disabled={busy === 'adding'}
                onChange={(e) => {
                  setAlias(e.target.value.replace(/\s+/g, ''));
                  setAliasTyped(true);
                  setNameError('');
                }}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !busy) void add();
                }}
              />
            </label>
            {nameError && <p className="error-line">{nameError}</p>}
            {busy === 'adding' && (
              <Progress label={stage === 'adding' ? `Adding ${alias}…` : `Installing the session keeper on ${alias}…`} seconds={elapsed} />
            )}
            <div className="actions dialog-footer">
              <button type="button" disabled={busy !== ''} onClick={() => setStep('form')}>Back</button>
              <button type="button" className="primary" disabled={busy !== '' || alias === ''} onClick={() => void add()}>Add machine</button>
            </div>
          </>
        )}
      </div>
    );
  } else {
    body = (
      <div className="add-step">
        <h2>Add a machine</h2>
        <p className="muted">Paste the ssh command you use to reach it.</p>
        <textarea
          ref={fieldRef}
          className="ssh-field"
          aria-label="ssh command"
          placeholder="ssh ubuntu@203.0.113.7"
          rows={1}
          value={text}
          disabled={busy !== ''}
          onChange={(e) => edit(e.target.value)}
          onKeyDown={onKeyDown}
          spellCheck={false}
          autoFocus
        />
        {note && <p className="small recognized">{note}</p>}
        {error && <p className="error-line">{error}</p>}
        {busy === 'checking' && <Progress label="Checking the host key…" seconds={elapsed} />}
        {busy === 'connecting' && target && <Progress label={`Signing in to ${target.hostname}…`} seconds={elapsed} />}
        <div className="actions dialog-footer">
          {cancel}
          <button type="button" className="primary" disabled={busy !== '' || fields.entries.length === 0} onClick={() => void submit()}>
            {fields.entries.length > 1 ? `Add ${fields.entries.length} machines` : 'Connect'}
          </button>
        </div>
      </div>
    );
  }

  return <div className={`add-machine${props.embedded ? ' embedded' : ''}`} data-step={step}>{body}</div>;
}
