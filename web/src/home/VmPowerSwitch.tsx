// The power switch beside a managed VM in the rail: stop a running VM, start a stopped one.
import type { VmInstance } from '../api/types';
import { useVmAction, type VmApi } from './useVmAction';
import { powerSwitchView } from './vmRules';

export function VmPowerSwitch(props: { vm: VmInstance; label: string; api: VmApi; onChanged: (vm: VmInstance) => void }) {
  const { vm } = props;
  const { pending, failure, run } = useVmAction(vm, props.api, props.onChanged);
  const view = powerSwitchView(vm, pending !== null, failure);
  if (!view.shown) return null;
  const click = () => {
    if (!view.clickable) return;
    void run(vm.state === 'running' ? 'stopping' : 'waking');
  };
  return (
    <span className={`power${view.on ? ' on' : ''}${view.busy ? ' busy' : ''}`}>
      <button
        type="button"
        role="switch"
        aria-checked={view.on}
        aria-label={`${view.action} ${props.label}`}
        aria-disabled={!view.clickable}
        title={view.note || `${view.action} ${props.label}`}
        className="power-switch"
        onClick={click}
      >
        <span className="knob" aria-hidden="true" />
      </button>
      {view.note && <span className={`power-note${vm.state === 'error' || failure ? ' warn' : ''}`}>{view.note}</span>}
    </span>
  );
}
