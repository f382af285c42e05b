import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';
import { KEYS, readKey, writeKey } from '../state/storage';

const absent = () => Promise.reject(new ApiError('Not available here.', 'not_implemented', 501));
const api = {
  awsStatus: vi.fn(absent),
  awsProfiles: vi.fn(async () => ({ profiles: [{ name: 'dev', region: 'eu-west-1', kind: 'sso' }] })),
  awsConnect: vi.fn(),
  githubStatus: vi.fn(absent),
  billing: vi.fn(absent),
  toolchain: vi.fn(async () => ({
    scan: { host: { os: 'linux', architecture: 'x86_64' }, tools: [{ id: 'codex', displayName: 'Codex', readiness: 'ready' }] },
  })),
  sshHosts: vi.fn(async () => ({ hosts: [] })),
  sshKeys: vi.fn(async () => ({ keys: [] })),
  sshTest: vi.fn(),
  manualHostKey: vi.fn(),
  importHost: vi.fn(),
  installTools: vi.fn(async () => ({ results: [] })),
};
vi.mock('../api/client', () => ({ api }));
vi.mock('../machines/AddMachineFlow', () => ({
  AddMachineFlow: (p: { onAdded: (id: string) => void }) => (
    <button type="button" onClick={() => p.onAdded('host-new')}>
      Pretend a machine was added
    </button>
  ),
}));
const { OnboardingFlow } = await import('./OnboardingFlow');

afterEach(cleanup);
beforeEach(() => {
  localStorage.clear();
  vi.clearAllMocks();
  api.awsStatus.mockImplementation(absent);
});

const railText = () => screen.getByRole('navigation', { name: 'Setup steps' }).textContent ?? '';

describe('onboarding', () => {
  it('without a cloud fleet goes straight to the name, adds a machine over SSH and finishes with it', async () => {
    const onComplete = vi.fn();
    render(<OnboardingFlow hosts={[]} onComplete={onComplete} />);
    await screen.findByText("What's your name?");
    expect(railText()).not.toMatch(/cloud|GitHub/i);
    const cont = screen.getByRole('button', { name: 'Continue' });
    expect(cont).toHaveProperty('disabled', true);
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: '  Ada Lovelace ' } });
    fireEvent.click(cont);
    await screen.findByText('Which agents do you use?');
    screen.getByText('OpenAI Codex CLI will be your default agent.');
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await screen.findByText('Your first machine', { selector: 'h1' });
    await screen.findByText('Add at least one machine to finish');
    expect(screen.getByRole('button', { name: 'Finish setup' })).toHaveProperty('disabled', true);
    expect(railText()).toContain('OpenAI Codex CLI');
    fireEvent.click(screen.getByRole('button', { name: 'Add a host manually →' }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Pretend a machine was added' })));
    expect(onComplete).toHaveBeenCalledWith('host-new', undefined);
    expect(readKey(KEYS.profileName)).toBe('Ada Lovelace');
    expect(JSON.parse(readKey(KEYS.enabledAgents)!)).toEqual(['codex']);
  });

  it('skips a cloud step declined earlier, and Back from the next step opens it again', async () => {
    writeKey(KEYS.awsConsent, 'declined-v1');
    api.awsStatus.mockResolvedValue({ connected: false, manageable: true, state: 'disconnected', profile: '', region: '', accountId: '' } as never);
    render(<OnboardingFlow hosts={[]} onComplete={vi.fn()} />);
    await screen.findByText("What's your name?");
    expect(railText()).toContain('Not now');
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    await screen.findByText('Nothing has been connected yet — Mavo asks first.');
    await screen.findByText(/Using/);
    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    await screen.findByText("What's your name?");
    expect(readKey(KEYS.awsConsent)).toBe('declined-v1');
  });

  it('finishing imports the discovered hosts with the default agent and pre-installs the agents once agreed', async () => {
    const asked = vi.spyOn(window, 'confirm').mockImplementation(() => true);
    api.sshHosts.mockResolvedValue({ hosts: [{ alias: 'known', hostname: 'k', port: 22 }, { alias: 'fresh', hostname: 'f', port: 22 }] } as never);
    api.sshKeys.mockResolvedValue({ keys: ['id_ed25519'] } as never);
    api.sshTest.mockResolvedValue({ ok: true } as never);
    api.importHost.mockImplementation(async (h: { alias: string }) => ({ id: `id-${h.alias}`, alias: h.alias }) as never);
    const onComplete = vi.fn();
    const known = { id: 'k1', alias: 'known', hostname: 'k', port: 22, metadata: {} };
    render(<OnboardingFlow hosts={[known]} onComplete={onComplete} />);
    fireEvent.change(await screen.findByLabelText('Name'), { target: { value: 'Ada' } });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Continue' }));
    await screen.findByText('2 hosts · 1 keys');
    await waitFor(() => expect(screen.getAllByText('Reachable')).toHaveLength(2));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Finish setup' })));
    expect(api.importHost).toHaveBeenCalledTimes(1);
    expect(api.importHost.mock.calls[0][0]).toMatchObject({ alias: 'fresh' });
    expect(api.importHost.mock.calls[0][1]).toMatchObject({ defaultTool: 'codex' });
    expect(asked).toHaveBeenCalledTimes(1);
    expect(asked.mock.calls[0][0]).toContain('on fresh now?');
    expect(asked.mock.calls[0][0]).toContain('• OpenAI Codex');
    expect(api.installTools).toHaveBeenCalledWith('fresh', ['codex']);
    expect(onComplete).toHaveBeenCalledWith(undefined, undefined);
    asked.mockRestore();
  });
});
