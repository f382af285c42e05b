// The new-tab menu: agents with their readiness, the editor and a terminal, and live sessions without a tab.
import { useEffect, useRef } from 'react';
import type { Session, ToolchainScan } from '../api/types';
import { agentLabel, isOffered, readinessOf, readinessPresentation } from './agents';

export interface NewTabMenuProps {
  anchor: DOMRect;
  agents: string[];
  scan: ToolchainScan | null;
  running: Session[];
  onAgent: (adapter: string) => void;
  onEditor: () => void;
  onTerminal: () => void;
  onSession: (session: Session) => void;
  onClose: () => void;
}

const MENU_WIDTH_ROOM = 248;

export function menuPosition(anchor: Pick<DOMRect, 'left' | 'bottom'>, windowWidth: number): { left: number; top: number } {
  return { left: Math.max(8, Math.min(anchor.left, windowWidth - MENU_WIDTH_ROOM)), top: anchor.bottom + 6 };
}

export function Avatar({ id }: { id: string }) {
  const known = isOffered(id);
  return (
    <span className={`avatar${known ? ` avatar-${id}` : ''}`} aria-hidden="true">
      {known ? agentLabel(id).charAt(0) : 'AI'}
    </span>
  );
}

export function NewTabMenu(props: NewTabMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) props.onClose();
    };
    const escape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      props.onClose();
    };
    document.addEventListener('mousedown', outside, true);
    window.addEventListener('keydown', escape, true);
    return () => {
      document.removeEventListener('mousedown', outside, true);
      window.removeEventListener('keydown', escape, true);
    };
  }, [props]);
  const pos = menuPosition(props.anchor, window.innerWidth);
  return (
    <div className="tab-menu plate" role="menu" ref={ref} style={{ left: pos.left, top: pos.top }}>
      <h3>Coding agents</h3>
      {props.agents.map((id) => {
        const r = readinessPresentation(readinessOf(props.scan, id));
        return (
          <button key={id} type="button" role="menuitem" className="menu-item" onClick={() => props.onAgent(id)}>
            <Avatar id={id} />
            <span className="menu-text">
              <span className="menu-label">{agentLabel(id)}</span>
              <span className={`menu-sub tone-${r.tone}`}>{r.label}</span>
            </span>
          </button>
        );
      })}
      <h3>Workspace</h3>
      <button type="button" role="menuitem" className="menu-item" onClick={props.onEditor}>
        <span className="avatar" aria-hidden="true">✎</span>
        <span className="menu-label">Editor</span>
      </button>
      <button type="button" role="menuitem" className="menu-item" onClick={props.onTerminal}>
        <span className="avatar" aria-hidden="true">&gt;_</span>
        <span className="menu-label">Terminal</span>
      </button>
      {props.running.length > 0 && (
        <>
          <h3>Running on this machine</h3>
          {props.running.map((s) => (
            <button key={s.id} type="button" role="menuitem" className="menu-item" onClick={() => props.onSession(s)}>
              {s.adapter === 'shell' ? <span className="avatar" aria-hidden="true">&gt;_</span> : <Avatar id={s.adapter} />}
              <span className="menu-text">
                <span className="menu-label">{s.name}</span>
                <span className="menu-sub muted">{s.status.replace(/_/g, ' ')}</span>
              </span>
            </button>
          ))}
        </>
      )}
    </div>
  );
}
