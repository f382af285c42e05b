import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen, within } from '@testing-library/react';
import { setRuntimeToken } from './api';
import { App } from './App';

const hostile = '<img src=x onerror="window.pwned=1">';

beforeEach(() => {
  window.localStorage.setItem('mavo.onboardingComplete', 'v1');
  setRuntimeToken('tok');
  vi.stubGlobal('WebSocket', class {
    close() {}
    send() {}
  });
  vi.stubGlobal('fetch', async (url: string) => {
    const path = new URL(url).pathname;
    const bodies: Record<string, unknown> = {
      '/v1/sessions': { sessions: [] },
      '/v1/runners': { runners: [{ id: 'r1', hostId: 'h1', status: 'connected' }] },
      '/v1/hosts': { hosts: [{ id: 'h1', alias: hostile, hostname: 'box', port: 22, metadata: {} }] },
    };
    if (path === '/v1/vms') return new Response('{"error":{"code":"vms_unavailable","message":"no"}}', { status: 501 });
    return new Response(JSON.stringify(bodies[path] ?? {}));
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  window.localStorage.clear();
  setRuntimeToken('');
});

describe('App', () => {
  it('renders the product name and machine names as text', async () => {
    render(<App />);
    const rail = await screen.findByRole('navigation', { name: 'Machines' });
    expect(within(rail).getByTitle('Machines').textContent).toBe('Mavo');
    const running = within(rail).getByRole('region', { name: 'Running' });
    expect(within(running).getByText(hostile)).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
    expect(within(rail).getByText('Idle')).toBeTruthy();
    expect(within(rail).getByRole('status').textContent).toBe('Reconnecting…');
  });
});
