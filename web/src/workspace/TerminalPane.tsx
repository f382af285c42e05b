// The terminal of a bound session between its two lines: where and what runs above, tmux name and age below.
import { useEffect, useRef, useState } from 'react';
import { api } from '../api/client';
import { errorText } from '../api/errors';
import type { Host, Session } from '../api/types';
import { TerminalView } from '../terminal/TerminalView';
import { elapsedLabel, shortenHome, tmuxName } from './tabs';

export const FORCE_STOP_AFTER_MS = 10_000;
const CLOCK_MS = 30_000;

export interface TerminalPaneProps {
  host: Host;
  session: Session;
  live: boolean;
  visible: boolean;
  what: string;
  restartLabel: string;
  launching: boolean;
  launchError: string;
  onRestart: () => void;
}

function useClock(running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => clearInterval(timer);
  }, [running]);
  return now;
}

// Only the session going not live confirms a stop; a runner that cannot be reached stays visible.
function useStop(session: Session, live: boolean) {
  const [pending, setPending] = useState(false);
  const [offerForce, setOfferForce] = useState(false);
  const [error, setError] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => {
    if (live) return;
    clearTimeout(timer.current);
    setPending(false);
    setOfferForce(false);
    setError('');
  }, [live]);
  useEffect(() => () => clearTimeout(timer.current), []);
  const stop = () => {
    setPending(true);
    setError('');
    api.control(session.id, 'terminate').then(
      () => {
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setOfferForce(true), FORCE_STOP_AFTER_MS);
      },
      (caught) => {
        setError(errorText(caught));
        setOfferForce(true);
      },
    );
  };
  const forceStop = () => {
    api.control(session.id, 'kill').catch((caught) => setError(errorText(caught)));
  };
  return { pending, offerForce, error, stop, forceStop };
}

export function TerminalPane(props: TerminalPaneProps) {
  const { host, session, live } = props;
  const now = useClock(live);
  const stop = useStop(session, live);
  const cwd = typeof session.launchSpec?.cwd === 'string' ? session.launchSpec.cwd : '';
  const above = [host.alias, cwd && shortenHome(cwd, host.metadata.homeDirectory), props.what].filter(Boolean).join(' · ');
  const state = live ? (elapsedLabel(session.startedAt, now) && `up ${elapsedLabel(session.startedAt, now)}`) : session.status.replace(/_/g, ' ');
  const below = [session.launchSpec?.tmux ? `tmux: ${tmuxName(session.id)}` : '', state].filter(Boolean).join(' · ');

  return (
    <div className={`terminal-pane${live ? '' : ' stopped'}`}>
      <div className="pane-line">
        <span className="pane-where" title={above}>
          {above}
        </span>
        {live && (
          <button type="button" className="small" disabled={stop.pending} aria-busy={stop.pending} onClick={stop.stop}>
            {`Stop ${session.name}`}
          </button>
        )}
      </div>
      {live && stop.offerForce && (
        <div className="pane-bar" role="alert">
          <span>{stop.error || 'Still running.'}</span>
          <button type="button" className="small" onClick={stop.forceStop}>
            Force stop
          </button>
        </div>
      )}
      <TerminalView sessionId={session.id} live={live} focused={props.visible} />
      <div className="pane-line muted" data-testid="pane-status">
        <span>{below}</span>
      </div>
      {!live && (
        <div className="pane-bar">
          <span className="stopped-mark">Stopped</span>
          {props.launchError && <span className="error-line">{props.launchError}</span>}
          <button type="button" className="small" disabled={props.launching} onClick={props.onRestart}>
            {props.launching && <span className="spinner" aria-hidden="true" />}
            {props.restartLabel}
          </button>
        </div>
      )}
    </div>
  );
}
