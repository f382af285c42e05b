// One VM's in-flight request (wake, stop or delete) and the last failure, shared by its card and its power
// switch. Touched only on the page's event loop; the failure stays until the VM's state next changes.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Api } from '../api/client';
import { errorText } from '../api/errors';
import type { VmInstance } from '../api/types';
import type { VmPending } from './vmRules';

export type VmApi = Pick<Api, 'startVm' | 'stopVm' | 'deleteVm'>;

export function useVmAction(vm: VmInstance, api: VmApi, onChanged: (vm: VmInstance) => void) {
  const [pending, setPending] = useState<VmPending>(null);
  const [failure, setFailure] = useState('');
  // Guards against a second click landing before React re-renders with the pending state.
  const inFlight = useRef(false);
  const changed = useRef(onChanged);
  changed.current = onChanged;

  useEffect(() => {
    setFailure('');
  }, [vm.state]);

  const run = useCallback(
    async (kind: Exclude<VmPending, null>): Promise<VmInstance | null> => {
      if (inFlight.current) return null;
      inFlight.current = true;
      setPending(kind);
      setFailure('');
      try {
        const call = kind === 'waking' ? api.startVm : kind === 'stopping' ? api.stopVm : api.deleteVm;
        const answer = await call(vm.id);
        changed.current(answer);
        return answer;
      } catch (caught) {
        setFailure(errorText(caught));
        return null;
      } finally {
        inFlight.current = false;
        setPending(null);
      }
    },
    [api, vm.id],
  );

  return { pending, failure, run };
}
