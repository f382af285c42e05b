import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { setRuntimeToken } from '../api';
import { App } from '../App';
import { tokenFromPaste } from './fragmentToken';

describe('a pasted link or token', () => {
  it.each([
    { name: 'the whole link', text: 'http://127.0.0.1:8678/#token=abc123', want: 'abc123' },
    { name: 'a link with spaces around it', text: '  http://127.0.0.1:8678/#token=abc123\n', want: 'abc123' },
    { name: 'an encoded token', text: 'http://h/#token=a%2Bb', want: 'a+b' },
    { name: 'only the fragment', text: '#token=abc123', want: 'abc123' },
    { name: 'the bare token', text: 'abc123', want: 'abc123' },
    { name: 'a link without a token', text: 'http://127.0.0.1:8678/', want: null },
    { name: 'a fragment without a token', text: 'http://h/#other=1', want: null },
    { name: 'words', text: 'my token', want: null },
    { name: 'nothing', text: '   ', want: null },
  ])('$name', ({ text, want }) => {
    expect(tokenFromPaste(text)).toBe(want);
  });
});

describe('a tab without a token', () => {
  const requests: { path: string; auth: string | null }[] = [];
  beforeEach(() => {
    requests.length = 0;
    window.localStorage.setItem('mavo.onboardingComplete', 'v1');
    setRuntimeToken('');
    vi.stubGlobal('WebSocket', class {
      close() {}
      send() {}
    });
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      const headers = (init?.headers ?? {}) as Record<string, string>;
      requests.push({ path: new URL(url).pathname, auth: headers.authorization ?? null });
      if (headers.authorization === 'Bearer wrong') {
        return new Response(JSON.stringify({ error: { code: 'unauthorized', message: 'Missing or invalid token' } }), { status: 401 });
      }
      const bodies: Record<string, unknown> = {
        '/v1/sessions': { sessions: [] },
        '/v1/runners': { runners: [] },
        '/v1/hosts': { hosts: [{ id: 'h1', alias: 'box', hostname: 'box', port: 22, metadata: {} }] },
      };
      return new Response(JSON.stringify(bodies[new URL(url).pathname] ?? {}));
    });
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
    window.localStorage.clear();
    window.sessionStorage.clear();
    setRuntimeToken('');
  });

  it('says how to get in, asks nothing of the server, and opens with a pasted link', async () => {
    render(<App />);
    expect(screen.getByRole('heading').textContent).toBe('Open Mavo with its link');
    expect(screen.getByText('scripts/link')).toBeTruthy();
    expect(screen.queryByText('Reconnecting…')).toBeNull();
    expect(requests).toEqual([]);

    const input = screen.getByLabelText('Link or token');
    fireEvent.change(input, { target: { value: 'not a link' } });
    fireEvent.click(screen.getByRole('button', { name: 'Open the workspace' }));
    expect(screen.getByRole('alert').textContent).toContain('Paste the whole link');

    fireEvent.change(input, { target: { value: 'http://127.0.0.1:8678/#token=pasted' } });
    fireEvent.click(screen.getByRole('button', { name: 'Open the workspace' }));
    await screen.findByRole('navigation', { name: 'Machines' });
    expect(requests.find((r) => r.path === '/v1/hosts')?.auth).toBe('Bearer pasted');
    expect(window.sessionStorage.getItem('mavo.controlToken')).toBe('pasted');
  });

  it('drops a refused token at once and takes a new link from the address bar without a reload', async () => {
    window.sessionStorage.setItem('mavo.controlToken', 'wrong');
    setRuntimeToken('wrong');
    render(<App />);
    await screen.findByText(/That token was not accepted/);
    expect(screen.queryByText('Reconnecting…')).toBeNull();
    expect(window.sessionStorage.getItem('mavo.controlToken')).toBeNull();

    window.history.replaceState(null, '', '/#token=right');
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    await screen.findByRole('navigation', { name: 'Machines' });
    expect(requests.filter((r) => r.path === '/v1/hosts').map((r) => r.auth)).toEqual(['Bearer wrong', 'Bearer right']);
    expect(window.location.hash).toBe('');
    expect(window.sessionStorage.getItem('mavo.controlToken')).toBe('right');
  });
});
