// The state of one tool row's setup actions: which action runs, the key panel, the last outcome, and the one
// automatic copy of this computer's login.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api as defaultApi, errorTextWithGuidance } from '../api';
import type { LocalCredentialStatus, SignInToolBody, ToolReport, ToolSetupResponse, ToolchainScan } from '../api/types';
import { apiKeyLabel, outcomeText, readinessOf, toolReportMap, type SetupAction } from './readiness';

export interface SetupApi {
  installTool(alias: string, tool: string): Promise<ToolSetupResponse>;
  signInTool(alias: string, tool: string, body: SignInToolBody): Promise<ToolSetupResponse>;
}

export interface SetupContext {
  alias: string;
  // This computer's copyable logins; null while not loaded.
  localCredentials: LocalCredentialStatus[] | null;
  // Receives every fresh scan so that every surface shows the same answer.
  onScan: (scan: ToolchainScan) => void;
  api?: SetupApi;
}

export interface ToolSetupProps {
  context: SetupContext;
  toolId: string;
  displayName: string;
  report: ToolReport | null | undefined;
  autoSignIn: boolean;
}

export function useToolSetup({ context, toolId, displayName, report, autoSignIn }: ToolSetupProps) {
  const [running, setRunning] = useState<SetupAction | null>(null);
  const [keyOpen, setKeyOpen] = useState(false);
  const [key, setKey] = useState('');
  const [message, setMessage] = useState<{ text: string; good: boolean } | null>(null);
  const autoTried = useRef(false);

  const readiness = readinessOf(report);
  const installable = readiness === 'absent';
  const needsSignIn = readiness === 'needs_auth' || readiness === 'auth_unknown';
  const copyable = context.localCredentials?.find((c) => c.toolId === toolId)?.available === true;
  const keyLabel = apiKeyLabel(toolId);
  const setupApi = context.api ?? defaultApi;

  const run = useCallback(
    async (action: SetupAction, call: () => Promise<ToolSetupResponse>) => {
      setRunning(action);
      setMessage(null);
      try {
        const answer = await call();
        context.onScan(answer.scan);
        setKeyOpen(false);
        setKey('');
        const fresh = readinessOf(toolReportMap(answer.scan).get(toolId));
        setMessage({ text: outcomeText(action, displayName, fresh), good: true });
      } catch (caught) {
        setMessage({ text: errorTextWithGuidance(caught), good: false });
      } finally {
        setRunning(null);
      }
    },
    [context, displayName, toolId],
  );

  const install = useCallback(() => run('install', () => setupApi.installTool(context.alias, toolId)), [run, setupApi, context.alias, toolId]);
  const copy = useCallback(
    () => run('copy', () => setupApi.signInTool(context.alias, toolId, { method: 'sync_local' })),
    [run, setupApi, context.alias, toolId],
  );
  const saveKey = useCallback(() => {
    const trimmed = key.trim();
    if (trimmed === '') return;
    void run('key', () => setupApi.signInTool(context.alias, toolId, { method: 'api_key', apiKey: trimmed }));
  }, [key, run, setupApi, context.alias, toolId]);

  // A person opening an agent tab wants the agent: copy an existing login once per showing, never in a loop.
  useEffect(() => {
    if (!autoSignIn || !needsSignIn || !copyable || running !== null || autoTried.current) return;
    autoTried.current = true;
    void copy();
  }, [autoSignIn, needsSignIn, copyable, running, copy]);

  return {
    running, keyOpen, setKeyOpen, key, setKey, message, installable, needsSignIn, copyable, keyLabel,
    install, copy, saveKey,
  };
}
