// Connecting GitHub through the device flow: the control plane polls GitHub, this card asks it what it heard.
import { useEffect, useState } from 'react';
import type { Api } from '../api/client';
import { errorText } from '../api/errors';
import type { GithubStatus } from '../api/types';
import { insideDesktop } from '../config';
import { invoke } from '../desktop/bridge';

export const DEVICE_POLL_MS = 3_000;

function openExternal(url: string): void {
  if (insideDesktop) invoke('open_external', { url }).catch(() => {});
  else window.open(url, '_blank', 'noopener,noreferrer');
}

export function GithubConnectCard(props: {
  api: Pick<Api, 'githubDevice' | 'githubStatus'>;
  onConnected: (status: GithubStatus) => void;
  onSkip?: () => void;
}) {
  const [status, setStatus] = useState<GithubStatus | null>(null);
  const [started, setStarted] = useState(false);
  const [error, setError] = useState('');
  const device = status?.device;
  const pending = started && device?.state === 'pending';

  useEffect(() => {
    if (!pending) return;
    const timer = setInterval(() => {
      props.api.githubStatus().then(
        (fresh) => {
          setError('');
          setStatus(fresh);
          if (fresh.connected) props.onConnected(fresh);
        },
        (caught) => setError(errorText(caught)),
      );
    }, DEVICE_POLL_MS);
    return () => clearInterval(timer);
  }, [pending, props]);

  const start = async () => {
    setError('');
    try {
      await props.api.githubDevice();
      setStarted(true);
      setStatus(await props.api.githubStatus());
    } catch (caught) {
      setError(errorText(caught));
    }
  };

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
      ) : started && device ? (
        <>
          <p>{device.message || (device.state === 'denied' ? 'The request was declined on GitHub.' : 'The code expired.')}</p>
          <div className="actions">
            {skip}
            <button type="button" className="primary" onClick={() => void start()}>
              Start over
            </button>
          </div>
        </>
      ) : (
        <>
          <p>Let your machines clone the repositories you choose.</p>
          {error && <p className="error-line" role="alert">{error}</p>}
          <div className="actions">
            {skip}
            <button type="button" className="primary" onClick={() => void start()}>
              Connect GitHub
            </button>
          </div>
        </>
      )}
    </section>
  );
}
