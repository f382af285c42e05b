// Page-wide shortcuts: add a machine, fold the rail, and Escape back to the machines home.
import { useEffect, useRef } from 'react';

export interface ShellKeys {
  selected: string | null;
  adding: boolean;
  onAdd: () => void;
  onToggleRail: () => void;
  onEscape: () => void;
}

export function shellKeyAction(
  e: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'shiftKey' | 'altKey'>,
  selected: boolean,
  adding: boolean,
): 'add' | 'toggleRail' | 'escape' | null {
  const key = e.key.toLowerCase();
  if ((e.metaKey || e.ctrlKey) && e.shiftKey && !e.altKey && key === 'a') return 'add';
  // Control-B stays with the terminal: it is tmux's prefix.
  if (e.metaKey && !e.ctrlKey && !e.shiftKey && !e.altKey && key === 'b') return selected ? 'toggleRail' : null;
  if (e.key === 'Escape' && !adding) return 'escape';
  return null;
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
