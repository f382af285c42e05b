// What a managed VM's card and power switch show for each state, and what they offer.
import type { VmInstance } from '../api/types';
import { toolDisplayName } from '../shell/tools';

export type VmPending = 'waking' | 'stopping' | 'deleting' | null;
export type VmTone = 'good' | 'off' | 'warn' | 'plain';

const STAGES: Record<string, string> = {
  provisioning: 'Creating VM…',
  booting: 'Booting…',
  connecting: 'Connecting…',
  registering: 'Installing helper…',
  cloning: 'Cloning repository…',
};

function metaText(vm: VmInstance, key: 'name' | 'alias' | 'stage' | 'error' | 'cloneError'): string {
  const value = vm.metadata?.[key];
  return typeof value === 'string' ? value : '';
}

export function stageLabel(vm: VmInstance): string {
  const stage = metaText(vm, 'stage');
  if (stage === 'installing_editor') return `Installing ${toolDisplayName(vm.editor)}…`;
  return STAGES[stage] ?? '';
}

export function vmName(vm: VmInstance, hostAlias?: string): string {
  return metaText(vm, 'name') || metaText(vm, 'alias') || hostAlias || 'Cloud VM';
}

export function vmError(vm: VmInstance): string {
  return metaText(vm, 'error');
}

export function vmCloneError(vm: VmInstance): string {
  return metaText(vm, 'cloneError');
}

export function vmLine(vm: VmInstance, pending: VmPending): { text: string; tone: VmTone } {
  if (pending === 'waking') return { text: 'Waking…', tone: 'plain' };
  if (pending === 'stopping') return { text: 'Stopping…', tone: 'plain' };
  if (pending === 'deleting') return { text: 'Deleting…', tone: 'plain' };
  switch (vm.state) {
    case 'stopped':
      return { text: 'Asleep · wakes on open', tone: 'off' };
    case 'provisioning':
      return { text: stageLabel(vm) || 'Creating VM…', tone: 'plain' };
    case 'starting':
      return { text: stageLabel(vm) || 'Waking…', tone: 'plain' };
    case 'stopping':
      return { text: 'Stopping…', tone: 'plain' };
    case 'running':
      return { text: 'Running', tone: 'good' };
    case 'error':
      return { text: 'Error', tone: 'warn' };
    default:
      return { text: '', tone: 'plain' };
  }
}

export type VmMenuAction = 'open' | 'stop' | 'wake' | 'delete';

export function vmMenu(vm: VmInstance): VmMenuAction[] {
  if (vm.state === 'running') return ['open', 'stop', 'delete'];
  if (vm.state === 'stopped') return ['wake', 'delete'];
  return ['delete'];
}

export function deleteConfirmText(name: string): string {
  return `Delete ${name}? The VM and everything on its disk are destroyed. This cannot be undone.`;
}

export type SwitchView =
  | { shown: false }
  | { shown: true; on: boolean; clickable: boolean; busy: boolean; action: 'Turn off' | 'Turn on'; note: string };

// requesting: a stop or start of this switch is in flight; failure: the last request's error text.
export function powerSwitchView(vm: VmInstance, requesting: boolean, failure: string): SwitchView {
  const state = vm.state;
  if (!['running', 'stopped', 'starting', 'stopping', 'error'].includes(state)) return { shown: false };
  const on = state === 'running' || state === 'starting';
  const action = on ? 'Turn off' : 'Turn on';
  if (state === 'error') return { shown: true, on: false, clickable: false, busy: false, action, note: vmError(vm) || 'Error' };
  const transitional = state === 'starting' || state === 'stopping';
  const busy = transitional || requesting;
  const note = failure || (state === 'starting' ? 'Starting…' : state === 'stopping' ? 'Stopping…' : '');
  return { shown: true, on, clickable: !busy, busy, action, note };
}
