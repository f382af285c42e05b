// Mounts one SessionTerminal for a session id; a new id builds a new one, `live` is read at each event.
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef, useState } from 'react';
import { attachTerminal, sendTerminalInput, sendTerminalRefresh, sendTerminalResize } from '../api/socket';
import { SessionTerminal, type TerminalTransport } from './SessionTerminal';

const transport: TerminalTransport = { attachTerminal, sendTerminalInput, sendTerminalRefresh, sendTerminalResize };

export interface TerminalViewProps {
  sessionId: string;
  live: boolean;
  focused?: boolean;
}

export function TerminalView({ sessionId, live, focused }: TerminalViewProps) {
  const gridRef = useRef<HTMLDivElement>(null);
  const viewRef = useRef<SessionTerminal | null>(null);
  const liveRef = useRef(live);
  liveRef.current = live;
  const [status, setStatus] = useState('');

  useEffect(() => {
    const grid = gridRef.current;
    if (!grid) return;
    const view = new SessionTerminal(grid, sessionId, liveRef.current, { transport, onStatusText: setStatus });
    viewRef.current = view;
    // The screen's text as the widget holds it, for comparing with the machine's side in browser tests.
    (grid as HTMLDivElement & { mavoTerminal?: SessionTerminal }).mavoTerminal = view;
    return () => {
      viewRef.current = null;
      view.dispose();
    };
  }, [sessionId]);

  useEffect(() => {
    const view = viewRef.current;
    if (!view) return;
    const wasLive = view.live;
    view.live = live;
    // A session that comes alive reports its size so the far end draws for this grid.
    if (live && !wasLive) view.refit();
  }, [live]);

  useEffect(() => {
    if (focused) viewRef.current?.focus();
  }, [focused, sessionId]);

  return (
    <div className="terminal-view">
      {status && (
        <div className="terminal-status" role="status">
          {status}
        </div>
      )}
      <div className="terminal-grid" ref={gridRef} data-session-id={sessionId} />
    </div>
  );
}
