// Connecting GitHub through the device flow: the control plane polls GitHub, this card asks it what it heard.
import { useEffect, useRef, useState } from 'react';
import type { Api } from '../api/client';
import { errorText } from '../api/errors';
import type { GithubStatus } from '../api/types';
import { insideDesktop } from '../config';
import { invoke } from '../desktop/bridge';
import type { GithubConnection } from './connection';
import './github.css';

export const DEVICE_POLL_MS = 3_000;

export function openExternal(url: string): void {
  if (insideDesktop) invoke('open_external', { url }).catch(() => {});
  else window.open(url, '_blank', 'noopener,noreferrer');
}

export function deviceEndText(device: NonNullable<GithubStatus['device']>): string {
  return device.message || (device.state === 'denied' ? 'The request was declined on GitHub.' : 'The code expired.');
}

export function GithubConnectCard(props: {
  api: Pick<Api, 'githubDevice'>;
  connection: GithubConnection;
  onConnected: (status: GithubStatus) => void;
  onSkip?: () => void;
}) {
  const { connection } = props;
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState('');
  const told = useRef(false);
  const device = connection.status?.device;
  const pending = device?.state === 'pending';

  // The status is polled only while a flow is pending; the control plane is the one asking GitHub.
  const refresh = connection.refresh;
  useEffect(() => {
    if (!pending) return;
    const timer = setInterval(() => void refresh(), DEVICE_POLL_MS);
    return () => clearInterval(timer);
  }, [pending, refresh]);

  const onConnected = props.onConnected;
  const status = connection.status;
  useEffect(() => {
    if (status?.connected && !told.current) {
      told.current = true;
      onConnected(status);
    }
  }, [status, onConnected]);

  const start = async () => {
    setStartError('');
    setStarting(true);
    try {
      await props.api.githubDevice();
      await refresh();
    } catch (caught) {
      setStartError(errorText(caught));
    } finally {
      setStarting(false);
    }
  };

  const error = startError || connection.error;
  const skip = props.onSkip && (
    <button type="button" onClick={props.onSkip}>
      Skip for now
    </button>
  );
  return (
    <section className="plate github-card" aria-label="Connect GitHub">
      {pending && device ? (
        <>
          <div className="muted">Your GitHub code</div>
          <div className="device-code">{device.userCode}</div>
          {error && <p className="error-line" role="alert">{error}</p>}
          <div className="actions">
            {skip}
            <button type="button" className="primary" onClick={() => openExternal(device.verificationUri)}>
              Open GitHub
            </button>
          </div>
        </>
      ) : device ? (
        <>
          <p>{deviceEndText(device)}</p>
          <div className="actions">
            {skip}
            <button type="button" className="primary" disabled={starting} onClick={() => void start()}>
              {starting && <span className="spinner" aria-hidden="true" />} Start over
            </button>
          </div>
        </>
      ) : (
        <>
          <p>Let your machines clone the repositories you choose.</p>
          {error && <p className="error-line" role="alert">{error}</p>}
          <div className="actions">
            {skip}
            <button type="button" className="primary" disabled={starting} onClick={() => void start()}>
              {starting && <span className="spinner" aria-hidden="true" />} Connect GitHub
            </button>
          </div>
        </>
      )}
    </section>
  );
}
