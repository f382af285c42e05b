// The card through which a person lets the control plane run machines in their own AWS account.
import { useEffect, useState } from 'react';
import type { Api } from '../api/client';
import { errorTextWithGuidance } from '../api/errors';
import type { AwsProfile, AwsStatus } from '../api/types';
import { profileOptionText, recordAwsConsent } from './aws';

export type AwsApi = Pick<Api, 'awsProfiles' | 'awsConnect'>;

export function AwsConnectCard(props: {
  api: AwsApi;
  onConnected: (status: AwsStatus) => void;
  onSkip?: () => void;
  skipLabel?: string;
  heading?: string;
}) {
  const [profiles, setProfiles] = useState<AwsProfile[] | null>(null);
  const [chosen, setChosen] = useState('');
  const [working, setWorking] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    props.api.awsProfiles().then(
      (answer) => {
        if (!live) return;
        const list = Array.isArray(answer.profiles) ? answer.profiles : [];
        setProfiles(list);
        setChosen(list[0]?.name ?? '');
      },
      (caught) => {
        if (!live) return;
        setProfiles([]);
        setError(errorTextWithGuidance(caught));
      },
    );
    return () => {
      live = false;
    };
  }, [props.api]);

  const profile = profiles?.find((p) => p.name === chosen);
  const connect = async () => {
    if (!profile) return;
    setWorking(true);
    setError('');
    try {
      const status = await props.api.awsConnect(profile.region ? { profile: profile.name, region: profile.region } : { profile: profile.name });
      recordAwsConsent(true);
      props.onConnected(status);
    } catch (caught) {
      setError(errorTextWithGuidance(caught));
    } finally {
      setWorking(false);
    }
  };

  return (
    <section className="plate aws-card" aria-label="Connect AWS">
      <h2>{props.heading ?? 'Run machines in your own AWS account'}</h2>
      <p>Mavo launches and manages the machines. You pay AWS directly — Mavo charges nothing.</p>
      <p className="muted">Your AWS credentials stay on this computer, and the machines stay in your account.</p>
      {profiles === null && <p className="muted">Reading your AWS profiles…</p>}
      {profiles?.length === 0 && (
        <p>No AWS profiles found on this computer. Sign in to AWS with the AWS CLI, then reopen this.</p>
      )}
      {profiles?.length === 1 && (
        <p>
          Using <strong>{profiles[0].name}</strong>
          {profiles[0].region ? <> in <strong>{profiles[0].region}</strong></> : null}
        </p>
      )}
      {profiles && profiles.length > 1 && (
        <label className="field">
          <span>AWS profile</span>
          <select value={chosen} onChange={(e) => setChosen(e.target.value)}>
            {profiles.map((p) => (
              <option key={p.name} value={p.name}>
                {profileOptionText(p)}
              </option>
            ))}
          </select>
        </label>
      )}
      {error && <p className="error-line" role="alert">{error}</p>}
      <div className="actions">
        {props.onSkip && (
          <button type="button" onClick={props.onSkip} disabled={working}>
            {props.skipLabel ?? 'Not now'}
          </button>
        )}
        <button type="button" className="primary" onClick={() => void connect()} disabled={!profile || working}>
          {working ? 'Connecting…' : 'Connect AWS'}
        </button>
      </div>
    </section>
  );
}
