// A managed VM's card on the machines home: its name, what it is doing, and its menu.
import { useState } from 'react';
import type { VmInstance } from '../api/types';
import { toolDisplayName } from '../shell/tools';
import { useVmAction, type VmApi } from './useVmAction';
import { deleteConfirmText, vmCloneError, vmError, vmLine, vmMenu, vmName, type VmMenuAction } from './vmRules';

const MENU_LABELS: Record<VmMenuAction, string> = { open: 'Open workspace', stop: 'Stop', wake: 'Wake up', delete: 'Delete' };

export interface VmCardProps {
  vm: VmInstance;
  hostAlias?: string;
  api: VmApi;
  onChanged: (vm: VmInstance) => void;
  onOpen: (hostId: string) => void;
  // A woken VM opens once it reports running; the shell watches for that.
  onOpenWhenReady: (vmId: string) => void;
  confirm?: (text: string) => boolean;
}

export function VmCard(props: VmCardProps) {
  const { vm } = props;
  const [menuOpen, setMenuOpen] = useState(false);
  const { pending, failure, run } = useVmAction(vm, props.api, props.onChanged);
  const name = vmName(vm, props.hostAlias);
  const line = vmLine(vm, pending);
  const confirm = props.confirm ?? ((text: string) => window.confirm(text));

  const wakeAndOpen = async () => {
    props.onOpenWhenReady(vm.id);
    const answer = await run('waking');
    if (answer && answer.state === 'running' && answer.hostId) props.onOpen(answer.hostId);
  };
  const activate = () => {
    if (pending) return;
    if (vm.state === 'running' && vm.hostId) props.onOpen(vm.hostId);
    else if (vm.state === 'stopped') void wakeAndOpen();
  };
  const choose = (action: VmMenuAction) => {
    setMenuOpen(false);
    if (action === 'open' && vm.hostId) props.onOpen(vm.hostId);
    else if (action === 'stop') void run('stopping');
    else if (action === 'wake') void wakeAndOpen();
    else if (action === 'delete' && confirm(deleteConfirmText(name))) void run('deleting');
  };

  return (
    <article className="card vm-card" aria-label={name} data-vm-id={vm.id}>
      <button type="button" className="card-body" onClick={activate} disabled={pending !== null}>
        <span className="card-title">
          <span className={`lamp${line.tone === 'good' ? ' lit' : line.tone === 'warn' ? ' amber' : ''}`} aria-hidden="true" />
          <span className="alias">{name}</span>
        </span>
        <span className={`card-line tone-${line.tone}`}>{line.text}</span>
        {vm.state === 'error' && vmError(vm) && <span className="card-detail warn">{vmError(vm)}</span>}
        {vm.state !== 'error' && vmCloneError(vm) && <span className="card-detail warn">{vmCloneError(vm)}</span>}
        {failure && <span className="card-detail warn" role="alert">{failure}</span>}
      </button>
      <footer className="card-foot">
        <span>Mavo VM · {toolDisplayName(vm.editor)}</span>
        <button type="button" className="menu-button" aria-label={`Actions for ${name}`} aria-expanded={menuOpen}
          onClick={() => setMenuOpen((o) => !o)}>
          ⋯
        </button>
      </footer>
      {menuOpen && (
        <ul className="menu" role="menu">
          {vmMenu(vm).map((action) => (
            <li key={action} role="none">
              <button type="button" role="menuitem" onClick={() => choose(action)}>
                {MENU_LABELS[action]}
              </button>
            </li>
          ))}
        </ul>
      )}
    </article>
  );
}
