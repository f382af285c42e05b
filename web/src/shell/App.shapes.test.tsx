import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';

// The build shape is fixed when the modules load, so each case loads the shell afresh.
async function loadApp() {
  vi.resetModules();
  return (await import('./App')).App;
}

function desktop(status: { consented: boolean }, platform?: { computer: string; keyring: string }) {
  const calls: string[] = [];
  const invoke = vi.fn(async (name: string) => {
    calls.push(name);
    if (name === 'desktop_setup_status') return { ...status, controlPlaneRunning: false };
    if (name === 'initialize_desktop' || name === 'resume_desktop') return { clientToken: 'desk-token', controlPlaneUrl: 'x' };
    throw 'unknown command';
  });
  window.mavoDesktop = { invoke, listen: () => () => {}, ...(platform ? { platform } : {}) };
  return calls;
}

const requests: { path: string; auth: string | null }[] = [];
beforeEach(() => {
  requests.length = 0;
  vi.stubGlobal('WebSocket', class {
    close() {}
    send() {}
  });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const path = new URL(url).pathname;
    requests.push({ path, auth: (init.headers as Record<string, string>).authorization ?? null });
    if (path === '/v1/vms') return new Response('', { status: 501 });
    const key = path.split('/').pop()!;
    return new Response(JSON.stringify({ [key]: [] }));
  });
});
afterEach(() => {
  cleanup();
  delete window.mavoDesktop;
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
  window.localStorage.clear();
});

describe('desktop consent', () => {
  it('starts nothing on "Not now", returns on "Review setup", and bootstraps on approval', async () => {
    const calls = desktop({ consented: false });
    const App = await loadApp();
    render(<App />);
    await screen.findByText('Let Mavo run on this Mac?');
    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    expect(screen.getByText('Nothing has been started.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Review setup' }));
    expect(screen.getByText('Let Mavo run on this Mac?')).toBeTruthy();
    expect(calls).toEqual(['desktop_setup_status']);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Allow and continue' })));
    // Working locally with no machine means setup never finished.
    await screen.findByRole('navigation', { name: 'Setup steps' });
    expect(calls).toEqual(['desktop_setup_status', 'initialize_desktop']);
    expect(requests.find((r) => r.path === '/v1/hosts')?.auth).toBe('Bearer desk-token');
  });

  it("names the computer and the keyring as the shell's platform does", async () => {
    desktop({ consented: false }, { computer: 'this computer', keyring: 'the system keyring' });
    const App = await loadApp();
    render(<App />);
    await screen.findByText('Let Mavo run on this computer?');
    expect(screen.getByText('Create a local identity in the system keyring to sign in to your own machines')).toBeTruthy();
    expect(screen.queryByText(/Mac|Keychain/)).toBeNull();
  });

  it('resumes where consent was given and shows the failure text when that fails', async () => {
    const invoke = vi.fn(async (name: string) => {
      if (name === 'desktop_setup_status') return { consented: true, controlPlaneRunning: false };
      throw 'The bundled local control plane did not become ready';
    });
    window.mavoDesktop = { invoke, listen: () => () => {} };
    const App = await loadApp();
    render(<App />);
    await screen.findByText('Mavo could not prepare this device.');
    expect(screen.getByText('The bundled local control plane did not become ready')).toBeTruthy();
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['desktop_setup_status', 'resume_desktop']);
  });
});

describe('builds that require sign-in', () => {
  it('signs in before asking for desktop consent, and without a provider the typed e-mail stands in', async () => {
    vi.stubEnv('UI_AUTH_MODE', 'supabase');
    const calls = desktop({ consented: false });
    const App = await loadApp();
    render(<App />);
    await screen.findByRole('heading', { name: 'Sign in' });
    expect(calls).toEqual([]);
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: '  ada@example.com ' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'long enough' } });
    await act(async () => fireEvent.submit(screen.getByRole('button', { name: 'Sign in' })));
    await screen.findByText('Let Mavo run on this Mac?');
    expect(window.localStorage.getItem('mavo.accountId')).toBe('ada@example.com');
    expect(calls).toEqual(['desktop_setup_status']);
  });

  it('offers the create-account mode with its own texts', async () => {
    vi.stubEnv('UI_AUTH_MODE', 'supabase');
    const App = await loadApp();
    render(<App />);
    await screen.findByRole('button', { name: 'Continue with Google' });
    fireEvent.click(screen.getByRole('button', { name: 'Create an account' }));
    expect(screen.getByRole('heading', { name: 'Create account' })).toBeTruthy();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual([
      'Sign up with Google', 'Sign up with GitHub', 'Create account', 'Sign in',
    ]);
    expect(screen.getByText('Mavo v0.1.0 · web · hosted')).toBeTruthy();
  });
});
