// One machine added over SSH, as a card on the machines home, with its actions menu.
import { useState } from 'react';
import type { Host } from '../api/types';
import type { CardLine } from './homeRules';

export type HostAction = 'open' | 'recheck' | 'install' | 'bootstrap' | 'remove';

export function HostCard(props: {
  host: Host;
  line: CardLine;
  // Which machine this is, told apart from any look-alike.
  foot: string;
  lit: boolean;
  canBootstrap: boolean;
  busy: boolean;
  onAction: (action: HostAction) => void;
}) {
  const { host, line } = props;
  const [menuOpen, setMenuOpen] = useState(false);
  const items: [HostAction, string][] = [
    ['open', 'Open workspace'],
    ['recheck', 'Re-check connection'],
    ['install', 'Install enabled agents'],
    ...(props.canBootstrap ? ([['bootstrap', 'Keep work running']] as [HostAction, string][]) : []),
    ['remove', 'Remove from Mavo'],
  ];
  return (
    <article className="card host-card" aria-label={host.alias} data-host-id={host.id}>
      <button type="button" className="card-body" onClick={() => props.onAction('open')}>
        <span className="card-title">
          <span className={`lamp${props.lit ? ' lit' : ''}`} aria-hidden="true" />
          <span className="alias">{host.alias}</span>
        </span>
        <span className={`card-line tone-${line.tone}`}>{line.text}</span>
      </button>
      <footer className="card-foot">
        <span className="foot-text" title={props.foot}>{props.foot}</span>
        <button type="button" className="menu-button" aria-label={`Actions for ${host.alias}`} aria-expanded={menuOpen}
          disabled={props.busy} onClick={() => setMenuOpen((o) => !o)}>
          ⋯
        </button>
      </footer>
      {menuOpen && (
        <ul className="menu" role="menu">
          {items.map(([action, label]) => (
            <li key={action} role="none">
              <button type="button" role="menuitem" onClick={() => {
                setMenuOpen(false);
                props.onAction(action);
              }}>
                {label}
              </button>
            </li>
          ))}
        </ul>
      )}
    </article>
  );
}
