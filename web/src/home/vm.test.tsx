import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';
import type { VmInstance, VmState } from '../api/types';
import { VmCard } from './VmCard';
import { VmPowerSwitch } from './VmPowerSwitch';
import { powerSwitchView, vmLine, vmMenu, vmName } from './vmRules';

afterEach(cleanup);

const vm = (state: VmState, metadata: VmInstance['metadata'] = {}, hostId: string | null = 'h1'): VmInstance => ({
  id: 'vm1', hostId, state, editor: 'claude', tier: 'standard', metadata,
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function stubApi() {
  return { startVm: vi.fn(), stopVm: vi.fn(), deleteVm: vi.fn() };
}

describe('VM card states', () => {
  it('says what the VM is doing, state by state', () => {
    const cases: [VmInstance, string, string][] = [
      [vm('provisioning', { stage: 'booting' }), 'Booting…', 'plain'],
      [vm('provisioning', { stage: 'registering' }), 'Installing helper…', 'plain'],
      [vm('provisioning', { stage: 'installing_editor' }), 'Installing Claude Code…', 'plain'],
      [vm('provisioning'), 'Creating VM…', 'plain'],
      [vm('starting'), 'Waking…', 'plain'],
      [vm('starting', { stage: 'connecting' }), 'Connecting…', 'plain'],
      [vm('stopping'), 'Stopping…', 'plain'],
      [vm('stopped'), 'Asleep · wakes on open', 'off'],
      [vm('running'), 'Running', 'good'],
      [vm('error', { error: 'quota' }), 'Error', 'warn'],
    ];
    for (const [v, text, tone] of cases) expect(vmLine(v, null), `${v.state}/${v.metadata?.stage}`).toEqual({ text, tone });
    expect(vmLine(vm('running'), 'stopping').text).toBe('Stopping…');
    expect(vmLine(vm('stopped'), 'waking').text).toBe('Waking…');
    expect(vmLine(vm('running'), 'deleting').text).toBe('Deleting…');
  });

  it('is named from its metadata, then the paired host, then plainly', () => {
    expect(vmName(vm('running', { name: 'Build box', alias: 'mavo-1' }), 'h')).toBe('Build box');
    expect(vmName(vm('running', { alias: 'mavo-1' }), 'h')).toBe('mavo-1');
    expect(vmName(vm('running'), 'paired')).toBe('paired');
    expect(vmName(vm('running'))).toBe('Cloud VM');
  });

  it('offers only Delete for an errored VM', () => {
    expect(vmMenu(vm('running'))).toEqual(['open', 'stop', 'delete']);
    expect(vmMenu(vm('stopped'))).toEqual(['wake', 'delete']);
    expect(vmMenu(vm('error'))).toEqual(['delete']);
    expect(vmMenu(vm('provisioning'))).toEqual(['delete']);
  });

  it('shows the error text under an errored VM and a clone error under a usable one', () => {
    const api = stubApi();
    const common = { api, onChanged: vi.fn(), onOpen: vi.fn(), onOpenWhenReady: vi.fn() };
    const { rerender } = render(<VmCard vm={vm('error', { error: 'Instance limit reached' })} {...common} />);
    screen.getByText('Instance limit reached');
    rerender(<VmCard vm={vm('running', { cloneError: 'repository not found' })} {...common} />);
    screen.getByText('repository not found');
    screen.getByText('Mavo VM · Claude Code');
  });

  it('wakes a stopped VM on click and opens it when the answer says running', async () => {
    const api = stubApi();
    const woke = deferred<VmInstance>();
    api.startVm.mockReturnValue(woke.promise);
    const onOpen = vi.fn();
    const onOpenWhenReady = vi.fn();
    const onChanged = vi.fn();
    render(<VmCard vm={vm('stopped')} api={api} onChanged={onChanged} onOpen={onOpen} onOpenWhenReady={onOpenWhenReady} />);
    fireEvent.click(screen.getByText('Asleep · wakes on open'));
    screen.getByText('Waking…');
    expect(onOpenWhenReady).toHaveBeenCalledWith('vm1');
    await act(async () => woke.resolve(vm('running')));
    expect(onChanged).toHaveBeenCalledWith(vm('running'));
    expect(onOpen).toHaveBeenCalledWith('h1');
  });

  it('deletes only after the confirmation', async () => {
    const api = stubApi();
    api.deleteVm.mockResolvedValue(vm('terminated'));
    const confirm = vi.fn(() => false);
    render(<VmCard vm={vm('error')} api={api} onChanged={vi.fn()} onOpen={vi.fn()} onOpenWhenReady={vi.fn()} confirm={confirm} />);
    fireEvent.click(screen.getByRole('button', { name: 'Actions for Cloud VM' }));
    expect(screen.getAllByRole('menuitem').map((m) => m.textContent)).toEqual(['Delete']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    expect(confirm).toHaveBeenCalledWith('Delete Cloud VM? The VM and everything on its disk are destroyed. This cannot be undone.');
    expect(api.deleteVm).not.toHaveBeenCalled();
    confirm.mockReturnValue(true);
    fireEvent.click(screen.getByRole('button', { name: 'Actions for Cloud VM' }));
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' })));
    expect(api.deleteVm).toHaveBeenCalledWith('vm1');
  });
});

describe('power switch', () => {
  it('is shown for the switchable states and names its action', () => {
    expect(powerSwitchView(vm('provisioning'), false, '').shown).toBe(false);
    expect(powerSwitchView(vm('terminated'), false, '').shown).toBe(false);
    expect(powerSwitchView(vm('running'), false, '')).toMatchObject({ shown: true, on: true, clickable: true, action: 'Turn off' });
    expect(powerSwitchView(vm('stopped'), false, '')).toMatchObject({ on: false, clickable: true, action: 'Turn on' });
    expect(powerSwitchView(vm('starting'), false, '')).toMatchObject({ clickable: false, busy: true, note: 'Starting…' });
    expect(powerSwitchView(vm('stopping'), false, '')).toMatchObject({ clickable: false, busy: true, note: 'Stopping…' });
    expect(powerSwitchView(vm('error', { error: 'disk full' }), false, '')).toMatchObject({ clickable: false, note: 'disk full' });
  });

  it('sends one stop however fast it is clicked, and takes the returned record', async () => {
    const api = stubApi();
    const stop = deferred<VmInstance>();
    api.stopVm.mockReturnValue(stop.promise);
    const onChanged = vi.fn();
    render(<VmPowerSwitch vm={vm('running')} label="box" api={api} onChanged={onChanged} />);
    const button = screen.getByRole('switch', { name: 'Turn off box' });
    fireEvent.click(button);
    fireEvent.click(button);
    fireEvent.click(button);
    expect(api.stopVm).toHaveBeenCalledTimes(1);
    expect(button.getAttribute('aria-disabled')).toBe('true');
    await act(async () => stop.resolve(vm('stopping')));
    expect(onChanged).toHaveBeenCalledWith(vm('stopping'));
  });

  it('refuses clicks while the VM is between states or errored', () => {
    const api = stubApi();
    const { rerender } = render(<VmPowerSwitch vm={vm('stopping')} label="box" api={api} onChanged={vi.fn()} />);
    fireEvent.click(screen.getByRole('switch'));
    rerender(<VmPowerSwitch vm={vm('starting')} label="box" api={api} onChanged={vi.fn()} />);
    fireEvent.click(screen.getByRole('switch'));
    rerender(<VmPowerSwitch vm={vm('error', { error: 'gone' })} label="box" api={api} onChanged={vi.fn()} />);
    fireEvent.click(screen.getByRole('switch'));
    screen.getByText('gone');
    expect(api.stopVm).not.toHaveBeenCalled();
    expect(api.startVm).not.toHaveBeenCalled();
  });

  it('keeps a failed request on the switch until the VM next changes state', async () => {
    const api = stubApi();
    api.startVm.mockRejectedValue(new ApiError('The VM could not be started.', 'vm_failed', 500));
    const { rerender } = render(<VmPowerSwitch vm={vm('stopped')} label="box" api={api} onChanged={vi.fn()} />);
    await act(async () => fireEvent.click(screen.getByRole('switch', { name: 'Turn on box' })));
    screen.getByText('The VM could not be started.');
    // the same state again (a refresh) keeps it
    rerender(<VmPowerSwitch vm={{ ...vm('stopped') }} label="box" api={api} onChanged={vi.fn()} />);
    screen.getByText('The VM could not be started.');
    rerender(<VmPowerSwitch vm={vm('starting')} label="box" api={api} onChanged={vi.fn()} />);
    expect(screen.queryByText('The VM could not be started.')).toBeNull();
  });

  it('a live event that lands while a stop is in flight shows the new state and still refuses a second request', async () => {
    const api = stubApi();
    const stop = deferred<VmInstance>();
    api.stopVm.mockReturnValue(stop.promise);
    const { rerender } = render(<VmPowerSwitch vm={vm('running')} label="box" api={api} onChanged={vi.fn()} />);
    fireEvent.click(screen.getByRole('switch'));
    rerender(<VmPowerSwitch vm={vm('stopped')} label="box" api={api} onChanged={vi.fn()} />);
    fireEvent.click(screen.getByRole('switch', { name: 'Turn on box' }));
    expect(api.startVm).not.toHaveBeenCalled();
    await act(async () => stop.resolve(vm('stopped')));
    await act(async () => fireEvent.click(screen.getByRole('switch', { name: 'Turn on box' })));
    expect(api.startVm).toHaveBeenCalledTimes(1);
  });
});
