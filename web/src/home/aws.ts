// The cloud account in words, and its status as a hook.
import { useCallback, useEffect, useState } from 'react';
import { api } from '../api';
import type { AwsProfile, AwsStatus } from '../api/types';
import { KEYS, removeKey, writeKey } from '../state/storage';

export const AWS_CONSENT_APPROVED = 'approved-v1';
export const AWS_CONSENT_DECLINED = 'declined-v1';

const KIND_LABELS: Record<AwsProfile['kind'], string> = {
  sso: 'IAM Identity Center',
  keys: 'Access keys',
  role: 'Assumed role',
  process: 'External credential helper',
  unknown: 'Configured profile',
};

export function profileKindLabel(kind: string): string {
  return KIND_LABELS[kind as AwsProfile['kind']] ?? KIND_LABELS.unknown;
}

export function profileOptionText(p: AwsProfile): string {
  return [p.name, p.region, profileKindLabel(p.kind)].filter((x) => x).join(' · ');
}

export function summaryLine(status: AwsStatus): string {
  return `${status.profile} · ${status.region} · ${status.accountId || '—'}`;
}

export function summaryProblem(status: AwsStatus): string | null {
  if (status.state === 'ok' || status.state === 'disconnected') return null;
  return status.guidance || 'Mavo cannot reach this account right now. Check the profile and try again.';
}

export function recordAwsConsent(approved: boolean): void {
  writeKey(KEYS.awsConsent, approved ? AWS_CONSENT_APPROVED : AWS_CONSENT_DECLINED);
}
export function clearAwsConsent(): void {
  removeKey(KEYS.awsConsent);
}

// A failure leaves the status empty: a deployment without a cloud fleet simply has none.
export function useAwsStatus() {
  const [status, setStatus] = useState<AwsStatus | null>(null);
  const [loaded, setLoaded] = useState(false);
  const load = useCallback(async (fresh = false) => {
    try {
      setStatus(await api.awsStatus(fresh));
    } catch {
      setStatus(null);
    } finally {
      setLoaded(true);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  return { status, loaded, setStatus, reload: load };
}
