// The new-machine page: a cloud VM from the launch panel (or, first, connecting the cloud account), and
// beside it bringing a machine one already has.
import { useEffect, useState } from 'react';
import { api } from '../api';
import type { BillingSummary, VmInstance } from '../api/types';
import { useAwsStatus } from './aws';
import { AwsConnectCard } from './AwsConnectCard';
import { VmLaunchPanel } from './VmLaunchPanel';
import './home.css';

export function NewMachinePage(props: {
  defaultAgent?: string;
  onLaunched: (vm: VmInstance) => void;
  onUseExisting: () => void;
  onCancel: () => void;
}) {
  const aws = useAwsStatus();
  const [billing, setBilling] = useState<BillingSummary | null>(null);
  const mustConnect = !!aws.status && aws.status.manageable && !aws.status.connected;

  useEffect(() => {
    if (!aws.loaded || mustConnect) return;
    let live = true;
    api.billing().then((b) => live && setBilling(b), () => live && setBilling(null));
    return () => {
      live = false;
    };
  }, [aws.loaded, mustConnect]);

  return (
    <section className="new-machine" aria-label="New machine">
      <header className="home-head">
        <h1>New machine</h1>
        <div className="actions">
          <button type="button" onClick={props.onCancel}>
            Cancel
          </button>
        </div>
      </header>
      <div className="new-machine-grid">
        {!aws.loaded ? (
          <div className="plate muted">Checking your cloud account…</div>
        ) : mustConnect ? (
          <AwsConnectCard api={api} onConnected={(status) => aws.setStatus(status)} />
        ) : (
          <VmLaunchPanel api={api} billing={billing} defaultAgent={props.defaultAgent}
            ownAccount={aws.status?.connected === true} onLaunched={props.onLaunched} />
        )}
        <aside className="plate own-machine">
          <h2>Use a machine you already have</h2>
          <p className="muted">Free. Paste an ssh command and Mavo sets the box up for agents.</p>
          <button type="button" className="link" onClick={props.onUseExisting}>
            Add a host →
          </button>
        </aside>
      </div>
    </section>
  );
}
