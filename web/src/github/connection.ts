// The GitHub connection every GitHub surface reads, so that all agree on what a 501 means.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Api } from '../api/client';
import { ApiError, errorText } from '../api/errors';
import type { GithubStatus } from '../api/types';
import { githubRepositoryAccess } from '../config';

export interface GithubConnectionState {
  status: GithubStatus | null;
  unavailable: boolean;
  loading: boolean;
  error: string;
}

export interface GithubConnection extends GithubConnectionState {
  refresh: () => Promise<GithubStatus | null>;
}

export function initialConnection(enabled: boolean): GithubConnectionState {
  // Off is the same answer as a 501: unavailable, not loading, and nothing is ever asked.
  return { status: null, unavailable: !enabled, loading: enabled, error: '' };
}

// A 501 is the one answer that proves what was known is wrong; any other failure keeps the last status, so a
// running device flow keeps its code on screen and keeps being polled.
export function afterStatusRead(
  state: GithubConnectionState,
  outcome: { ok: true; status: GithubStatus } | { ok: false; error: unknown },
): GithubConnectionState {
  if (outcome.ok) return { status: outcome.status, unavailable: false, loading: false, error: '' };
  if (outcome.error instanceof ApiError && outcome.error.status === 501)
    return { status: null, unavailable: true, loading: false, error: '' };
  return { ...state, loading: false, error: errorText(outcome.error) };
}

export function useGithubConnection(
  api: Pick<Api, 'githubStatus'>,
  enabled: boolean = githubRepositoryAccess,
): GithubConnection {
  const [state, setState] = useState<GithubConnectionState>(() => initialConnection(enabled));
  const live = useRef(true);
  const apiRef = useRef(api);
  apiRef.current = api;

  const refresh = useCallback(async (): Promise<GithubStatus | null> => {
    if (!enabled) return null;
    try {
      const status = await apiRef.current.githubStatus();
      if (live.current) setState((s) => afterStatusRead(s, { ok: true, status }));
      return status;
    } catch (error) {
      if (live.current) setState((s) => afterStatusRead(s, { ok: false, error }));
      return null;
    }
  }, [enabled]);

  useEffect(() => {
    live.current = true;
    void refresh();
    return () => {
      live.current = false;
    };
  }, [refresh]);

  return { ...state, refresh };
}
