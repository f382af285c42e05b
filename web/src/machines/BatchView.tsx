// The batch screen: one row per pasted machine, answered and retried row by row.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { Host } from '../api/types';
import { startAddHosts, type AddHostsOptions, type AddHostsRun, type HostRow } from './batch';

const FINAL = new Set(['ready', 'exists', 'partial', 'failed']);

function rowMessage(row: HostRow): string | undefined {
  const s = row.status;
  if (s.kind === 'failed' || s.kind === 'partial') return s.message;
  if (s.kind === 'exists') return s.alias ? `Already in Mavo as "${s.alias}".` : 'Already in Mavo.';
  return undefined;
}

function rowState(row: HostRow): string {
  switch (row.status.kind) {
    case 'queued': return 'Waiting…';
    case 'scanning': return 'Checking the host key…';
    case 'confirming': return 'Host key to confirm';
    case 'probing': return 'Signing in…';
    case 'adding': return 'Adding and installing the session keeper…';
    case 'ready': return 'Ready';
    case 'exists': return 'Already added';
    case 'partial': return 'Added, session keeper not installed';
    case 'failed': return 'Failed';
  }
}

function icon(row: HostRow): { mark: string; tone: string } {
  const k = row.status.kind;
  if (k === 'ready' || k === 'exists') return { mark: '✓', tone: 'done' };
  if (k === 'failed' || k === 'partial' || k === 'confirming') return { mark: '!', tone: 'warning' };
  return { mark: '', tone: 'busy' };
}

export function BatchView(props: {
  options: Omit<AddHostsOptions, 'onRow'>;
  onDone: (first?: Host) => void;
  onCancel: () => void;
}) {
  const [rows, setRows] = useState<HostRow[]>([]);
  const [hidden, setHidden] = useState<Set<string>>(() => new Set());
  const runRef = useRef<AddHostsRun | null>(null);
  const optionsRef = useRef(props.options);

  useEffect(() => {
    const run = startAddHosts({
      ...optionsRef.current,
      onRow: (row) => setRows((current) => current.map((r) => (r.id === row.id ? row : r))),
    });
    runRef.current = run;
    setRows(run.rows);
    // Leaving the screen never leaves a batch running.
    return () => run.abort();
  }, []);

  const run = runRef.current;
  const visible = rows.filter((r) => !hidden.has(r.id));
  const waitingUnknown = visible.some((r) => r.status.kind === 'confirming' && r.status.scan.state === 'unknown');
  const waitingChanged = visible.some((r) => r.status.kind === 'confirming' && r.status.scan.state === 'mismatch');
  const unsettled = visible.some((r) => !r.keySettled);
  const allFinal = visible.every((r) => FINAL.has(r.status.kind));
  const skip = (id: string) => {
    run?.confirmRow(id, false);
    setHidden((h) => new Set(h).add(id));
  };
  const firstAdded = () => {
    for (const r of visible) if (r.status.kind === 'ready' || r.status.kind === 'partial') return r.status.host;
    return undefined;
  };

  let footer: ReactNode = null;
  if (visible.length === 0) footer = null;
  else if (allFinal) footer = <button type="button" className="primary" onClick={() => props.onDone(firstAdded())}>Done</button>;
  else if (waitingUnknown) footer = <button type="button" className="primary" onClick={() => run?.confirmFingerprints(true)}>Trust</button>;
  else if (waitingChanged) footer = null;
  else if (unsettled) footer = <button type="button" disabled>Reaching the machines…</button>;
  else footer = <button type="button" disabled>Setting up…</button>;

  return (
    <div className="add-batch">
      <h2>{rows.length} {rows.length === 1 ? 'machine' : 'machines'}</h2>
      <ul className="batch-rows">
        {visible.map((row) => {
          const { mark, tone } = icon(row);
          const s = row.status;
          const message = rowMessage(row);
          return (
            <li key={row.id} className={`batch-row ${tone}`} data-status={s.kind}>
              <span className={`row-icon ${tone}`} aria-hidden="true">{mark}</span>
              <div className="row-text">
                <div className="row-id">
                  {row.id}
                  {row.alias && <span className="muted"> · {row.alias}</span>}
                </div>
                <div className="small muted">{rowState(row)}</div>
                {s.kind === 'confirming' && (
                  <div className="small fingerprint">{s.scan.keyType} {s.scan.fingerprint}</div>
                )}
                {s.kind === 'confirming' && s.scan.state === 'mismatch' && (
                  <div className="small error-line">This address already had a different key in known_hosts.</div>
                )}
                {message && <div className={`small ${s.kind === 'exists' ? 'muted' : 'error-line'}`}>{message}</div>}
              </div>
              <div className="row-actions">
                {s.kind === 'failed' && <button type="button" onClick={() => run?.retry(row.id)}>Retry</button>}
                {s.kind === 'confirming' && s.scan.state === 'mismatch' && (
                  <button type="button" onClick={() => run?.confirmRow(row.id, true)}>Trust</button>
                )}
                {(s.kind === 'confirming' || s.kind === 'failed' || s.kind === 'scanning') && (
                  <button type="button" onClick={() => skip(row.id)}>Skip</button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      <div className="actions dialog-footer">
        {!allFinal && <button type="button" onClick={props.onCancel}>Cancel</button>}
        {footer}
      </div>
    </div>
  );
}
