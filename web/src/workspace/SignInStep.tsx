// Signing a tool in on the machine: copy this computer's login when there is one (automatically, once, while
// the tab is visible), or store a pasted API key. The follow-up scan decides what the tab shows next.
import { useEffect, useRef, useState } from 'react';
import { api } from '../api/client';
import { errorTextWithGuidance } from '../api/errors';
import type { Host } from '../api/types';
import { agentLabel } from './agents';
import type { MachineSetup } from './useMachineSetup';

export function SignInStep(props: { host: Host; adapter: string; visible: boolean; setup: MachineSetup }) {
  const { host, adapter, setup } = props;
  const label = agentLabel(adapter);
  const copyable = setup.credentials.some((c) => c.toolId === adapter && c.available);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [key, setKey] = useState('');
  const tried = useRef(false);

  const signIn = async (body: Parameters<typeof api.signInTool>[2]) => {
    setBusy(true);
    setError('');
    try {
      setup.setScan((await api.signInTool(host.alias, adapter, body)).scan);
    } catch (caught) {
      setError(errorTextWithGuidance(caught));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    if (!props.visible || !copyable || tried.current) return;
    tried.current = true;
    void signIn({ method: 'sync_local' });
  });

  return (
    <div className="tab-message">
      <h2>{`Sign in to ${label}`}</h2>
      {busy && <span className="spinner" aria-hidden="true" />}
      {copyable && (
        <button type="button" disabled={busy} onClick={() => void signIn({ method: 'sync_local' })}>
          Use this computer's login
        </button>
      )}
      <form
        className="actions"
        onSubmit={(e) => {
          e.preventDefault();
          if (key.trim()) void signIn({ method: 'api_key', apiKey: key.trim() });
        }}
      >
        <input type="password" aria-label={`${label} API key`} placeholder="API key" value={key} autoComplete="off"
          onChange={(e) => setKey(e.target.value)} />
        <button type="submit" disabled={busy || !key.trim()}>Save key</button>
      </form>
      <p className="muted small">Or sign in from a Terminal tab on {host.alias}; the tab starts once {label} reports ready.</p>
      {error && <p className="error-line">{error}</p>}
    </div>
  );
}
