import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { ApiError } from '../api';
import type { ToolReadiness, ToolReport, ToolchainScan } from '../api/types';
import { READINESS, apiKeyLabel, outcomeText, readinessOf, signInSummary, toolReportMap } from './readiness';
import { ToolSetupActions } from './ToolSetupActions';
import type { SetupApi, SetupContext } from './useToolSetup';

afterEach(cleanup);

function scanWith(id: string, readiness: ToolReadiness): ToolchainScan {
  return { host: { os: 'Linux', architecture: 'x86_64' }, tools: [{ id, displayName: id, readiness }] };
}

function report(readiness: ToolReadiness, auth?: ToolReport['auth']): ToolReport {
  return { id: 'gemini', displayName: 'Gemini CLI', readiness, auth };
}

describe('readiness vocabulary', () => {
  it('has a label, tone and lamp per state, with no red and an unlit absent', () => {
    expect(READINESS.ready).toEqual({ label: 'Ready', tone: 'good', lamp: 'ok' });
    expect(READINESS.broken).toEqual({ label: 'Not working', tone: 'bad', lamp: 'warn' });
    expect(READINESS.absent).toEqual({ label: 'Not installed', tone: 'bad', lamp: 'off' });
    expect(readinessOf(undefined)).toBe('absent');
    expect(readinessOf({ id: 'x', displayName: 'x', readiness: 'weird' as ToolReadiness })).toBe('absent');
  });

  it.each([
    [report('absent'), 'Not installed'],
    [report('needs_auth'), 'Sign-in could not be confirmed'],
    [report('needs_auth', { authenticated: false }), 'No credentials found'],
    [report('ready', { authenticated: true }), 'Signed in'],
    [
      report('ready', { authenticated: true, method: 'claude.ai', subscription: 'max', account: 'a@b.c', providers: ['Anthropic', 'OpenAI'], confidence: 'low' }),
      'Signed in with claude.ai · max · a@b.c · Anthropic, OpenAI · inferred',
    ],
  ])('summary %#', (r, text) => {
    expect(signInSummary(r)).toBe(text);
  });

  it('names the key each offered tool accepts', () => {
    expect(['claude', 'codex', 'opencode', 'gemini', 'qwen'].map(apiKeyLabel)).toEqual([
      'Anthropic API key', 'OpenAI API key', 'Anthropic API key', 'Gemini API key', 'DashScope API key',
    ]);
    expect(apiKeyLabel('cursor')).toBeNull();
  });

  it.each([
    ['install', 'ready', 'Qwen Code is installed and ready'],
    ['install', 'auth_unknown', 'Qwen Code is installed — now sign in'],
    ['install', 'broken', 'Installed, but the machine now reports “Not working”'],
    ['copy', 'ready', 'Qwen Code is signed in and ready'],
    ['key', 'auth_unknown', 'Credentials were installed, but sign-in could not be confirmed yet'],
    ['copy', 'needs_auth', 'Credentials were installed, but the CLI still reports it is not signed in'],
  ] as const)('outcome of %s with %s', (action, fresh, text) => {
    expect(outcomeText(action, 'Qwen Code', fresh)).toBe(text);
  });

  it('maps a scan by tool id', () => {
    expect(toolReportMap(scanWith('qwen', 'ready')).get('qwen')?.readiness).toBe('ready');
    expect(toolReportMap(null).size).toBe(0);
  });
});

function setup(opts: { readiness: ToolReadiness; copyable?: boolean; auto?: boolean; api: Partial<SetupApi> }) {
  const onScan = vi.fn();
  const context: SetupContext = {
    alias: 'box',
    localCredentials: opts.copyable === undefined ? null : [{ toolId: 'gemini', available: opts.copyable }],
    onScan,
    api: opts.api as SetupApi,
  };
  const view = render(
    <ToolSetupActions context={context} toolId="gemini" displayName="Gemini CLI" report={report(opts.readiness)} autoSignIn={opts.auto ?? false} />,
  );
  return { onScan, view };
}

describe('setup actions', () => {
  it('shows nothing for a ready tool without a message', () => {
    const { view } = setup({ readiness: 'ready', api: {} });
    expect(view.container.innerHTML).toBe('');
  });

  it('disables copy without a local login, says why, and never copies by itself', async () => {
    const signInTool = vi.fn();
    setup({ readiness: 'needs_auth', copyable: false, auto: true, api: { signInTool } });
    const copy = screen.getByRole('button', { name: 'Copy this computer\u2019s login' });
    expect(copy).toHaveProperty('disabled', true);
    expect(copy.getAttribute('title')).toBe('No Gemini CLI login was found on this computer');
    await act(async () => {});
    expect(signInTool).not.toHaveBeenCalled();
  });

  it('copies once automatically and stays on the failure instead of retrying', async () => {
    const signInTool = vi.fn().mockRejectedValue(new ApiError('ssh box: connection refused', 'ssh_failed', 502, 'Check the machine.'));
    setup({ readiness: 'auth_unknown', copyable: true, auto: true, api: { signInTool } });
    await act(async () => {});
    await act(async () => {});
    expect(signInTool).toHaveBeenCalledTimes(1);
    expect(signInTool).toHaveBeenCalledWith('box', 'gemini', { method: 'sync_local' });
    expect(screen.getByRole('status').textContent).toContain('Check the machine.');
    expect(screen.getByRole('button', { name: 'Copy this computer\u2019s login' })).toHaveProperty('disabled', false);
  });

  it('sends a pasted key trimmed, refuses one of only spaces, and hands on the fresh scan', async () => {
    const fresh = scanWith('gemini', 'ready');
    const signInTool = vi.fn().mockResolvedValue({ scan: fresh });
    const { onScan } = setup({ readiness: 'needs_auth', copyable: false, api: { signInTool } });
    fireEvent.click(screen.getByRole('button', { name: 'Use an API key' }));
    const field = screen.getByLabelText('Gemini API key for box');
    expect(field.getAttribute('type')).toBe('password');
    expect(field.getAttribute('autocomplete')).toBe('new-password');
    const save = screen.getByRole('button', { name: /Save on machine/ });
    fireEvent.change(field, { target: { value: '    ' } });
    expect(save).toHaveProperty('disabled', true);
    fireEvent.change(field, { target: { value: '  AIza-key  ' } });
    await act(async () => {
      fireEvent.click(save);
    });
    expect(signInTool).toHaveBeenCalledWith('box', 'gemini', { method: 'api_key', apiKey: 'AIza-key' });
    expect(onScan).toHaveBeenCalledWith(fresh);
    expect(screen.getByRole('status').textContent).toBe('Gemini CLI is signed in and ready');
    expect(screen.queryByLabelText('Gemini API key for box')).toBeNull();
  });

  it('keeps the typed key when saving fails', async () => {
    const signInTool = vi.fn().mockRejectedValue(new ApiError('write failed', 'sign_in_failed', 502));
    setup({ readiness: 'needs_auth', api: { signInTool } });
    fireEvent.click(screen.getByRole('button', { name: 'Use an API key' }));
    const field = screen.getByLabelText('Gemini API key for box') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'k1' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /Save on machine/ }));
    });
    expect(field.value).toBe('k1');
    expect(screen.getByRole('status').className).toContain('bad');
  });

  it('reports an install whose fresh scan says broken', async () => {
    const installTool = vi.fn().mockResolvedValue({ scan: scanWith('gemini', 'broken') });
    setup({ readiness: 'absent', api: { installTool } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Install on box' }));
    });
    expect(installTool).toHaveBeenCalledWith('box', 'gemini');
    expect(screen.getByRole('status').textContent).toBe('Installed, but the machine now reports “Not working”');
  });
});
