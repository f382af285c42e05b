// The cloud account and spending sections for settings; each shows itself only where the control plane answers.
import { useEffect, useState } from 'react';
import { api } from '../api';
import type { BillingSummary } from '../api/types';
import { useAwsStatus } from './aws';
import { AwsConnectCard } from './AwsConnectCard';
import { AwsConnectionSummary } from './AwsConnectionSummary';
import { SpendingChart } from './SpendingChart';
import './home.css';

export function CloudSettings() {
  const aws = useAwsStatus();
  const [billing, setBilling] = useState<BillingSummary | null>(null);
  useEffect(() => {
    let live = true;
    api.billing().then((b) => live && setBilling(b), () => live && setBilling(null));
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="cloud-settings">
      {aws.status?.manageable && aws.status.connected && (
        <AwsConnectionSummary status={aws.status} api={api} onChanged={aws.setStatus} onRecheck={() => void aws.reload(true)} />
      )}
      {aws.status?.manageable && !aws.status.connected && (
        <AwsConnectCard api={api} onConnected={aws.setStatus} />
      )}
      {billing && <SpendingChart billing={billing} />}
    </div>
  );
}
