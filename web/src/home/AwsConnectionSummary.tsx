// The connected cloud account in settings: which profile, region and account, re-check and disconnect.
import { useState } from 'react';
import type { Api } from '../api/client';
import { errorTextWithGuidance } from '../api/errors';
import type { AwsStatus } from '../api/types';
import { clearAwsConsent, summaryLine, summaryProblem } from './aws';

const DISCONNECT_TEXT =
  'Disconnect AWS? Machines you already have keep running and stay in your account, but Mavo can no longer start, stop, or open them until you reconnect.';

export function AwsConnectionSummary(props: {
  status: AwsStatus;
  api: Pick<Api, 'awsDisconnect'>;
  onChanged: (status: AwsStatus) => void;
  onRecheck?: () => void;
  confirm?: (text: string) => boolean;
}) {
  const [working, setWorking] = useState(false);
  const [error, setError] = useState('');
  const problem = summaryProblem(props.status);
  const confirm = props.confirm ?? ((text: string) => window.confirm(text));
  const disconnect = async () => {
    if (!confirm(DISCONNECT_TEXT)) return;
    setWorking(true);
    setError('');
    try {
      const status = await props.api.awsDisconnect();
      clearAwsConsent();
      props.onChanged(status);
    } catch (caught) {
      setError(errorTextWithGuidance(caught));
    } finally {
      setWorking(false);
    }
  };
  return (
    <section className="plate aws-summary" aria-label="AWS account">
      <h3>AWS account</h3>
      <p>{summaryLine(props.status)}</p>
      {problem && <p className="error-line">{problem}</p>}
      {error && <p className="error-line" role="alert">{error}</p>}
      <div className="actions">
        {props.onRecheck && (
          <button type="button" onClick={props.onRecheck} disabled={working}>
            Re-check
          </button>
        )}
        <button type="button" onClick={() => void disconnect()} disabled={working}>
          Disconnect
        </button>
      </div>
    </section>
  );
}
