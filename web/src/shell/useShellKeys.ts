// Page-wide shortcuts: add a machine, fold the rail, and Escape back to the machines home.
import { useEffect, useRef } from 'react';
import { shellKeyAction } from './platform';

export { shellKeyAction };

export interface ShellKeys {
  selected: string | null;
  adding: boolean;
  onAdd: () => void;
  onToggleRail: () => void;
  onEscape: () => void;
}

export function useShellKeys(keys: ShellKeys): void {
  const latest = useRef(keys);
  latest.current = keys;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const k = latest.current;
      const action = shellKeyAction(e, k.selected !== null, k.adding);
      if (action === 'add') {
        e.preventDefault();
        k.onAdd();
      } else if (action === 'toggleRail') {
        e.preventDefault();
        k.onToggleRail();
      } else if (action === 'escape') {
        k.onEscape();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
