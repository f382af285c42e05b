// The machine's ports at the end of the tab strip: reported or forwarded, a click forwards and opens.
import { useRef, useState } from 'react';
import { api } from '../api/client';
import { errorText } from '../api/errors';
import type { HostForward } from '../api/types';
import { analytics } from '../analytics/analytics';
import { insideDesktop } from '../config';
import { invoke } from '../desktop/bridge';

export interface PortChipsProps {
  hostId: string;
  listening: number[];
  forwards: HostForward[];
  onChanged: (forwards: HostForward[]) => void;
}

export const PORT_RANGE_ERROR = 'Enter a port between 1 and 65535';

export function chipPorts(listening: number[], forwards: HostForward[]): number[] {
  return [...new Set([...listening, ...forwards.map((f) => f.remotePort)])].sort((a, b) => a - b);
}

export function forwardUrl(localPort: number): string {
  return `http://127.0.0.1:${localPort}/`;
}

export function chipLabel(port: number, forward: HostForward | undefined): string {
  return forward && forward.localPort !== port ? `:${port} → :${forward.localPort}` : `:${port}`;
}

// Digits only, five at most.
export function portFieldText(typed: string): string {
  return typed.replace(/\D/g, '').slice(0, 5);
}

export function parsePort(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const port = Number(trimmed);
  return port >= 1 && port <= 65535 ? port : null;
}

function openAddress(url: string): void {
  // The desktop web view may load nothing but the application itself.
  if (insideDesktop) {
    invoke('open_external', { url }).catch(() => {});
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

export function PortChips(props: PortChipsProps) {
  const [busy, setBusy] = useState<ReadonlySet<number>>(new Set());
  const [fieldOpen, setFieldOpen] = useState(false);
  const [field, setField] = useState('');
  const [error, setError] = useState('');
  const mark = (port: number, on: boolean) =>
    setBusy((prev) => {
      const next = new Set(prev);
      if (on) next.add(port);
      else next.delete(port);
      return next;
    });
  // Built from the forwards the view holds when the operation completes.
  const forwardsRef = useRef(props.forwards);
  forwardsRef.current = props.forwards;

  const forwardAndOpen = async (port: number) => {
    mark(port, true);
    setError('');
    try {
      const created = await api.createForward(props.hostId, port);
      analytics.capture('port_forward_created');
      props.onChanged([...forwardsRef.current.filter((f) => f.remotePort !== port), created]);
      openAddress(forwardUrl(created.localPort));
    } catch (caught) {
      setError(errorText(caught));
    } finally {
      mark(port, false);
    }
  };

  const close = async (port: number) => {
    mark(port, true);
    setError('');
    try {
      await api.deleteForward(props.hostId, port);
      analytics.capture('port_forward_removed');
      props.onChanged(forwardsRef.current.filter((f) => f.remotePort !== port));
    } catch (caught) {
      setError(errorText(caught));
    } finally {
      mark(port, false);
    }
  };

  const closeField = () => {
    setFieldOpen(false);
    setField('');
  };

  return (
    <div className="port-chips" aria-label="Ports">
      {error && (
        <span className="port-error" title={error}>
          {error}
        </span>
      )}
      {chipPorts(props.listening, props.forwards).map((port) => {
        const forward = props.forwards.find((f) => f.remotePort === port);
        const isBusy = busy.has(port);
        const tooltip = forward ? `Open ${forwardUrl(forward.localPort)}` : `Forward port ${port} from this machine`;
        return (
          <span key={port} className={`port-chip${forward ? ' forwarded' : ''}`} data-port={port}>
            <button type="button" className="chip" title={tooltip} aria-label={tooltip} disabled={isBusy}
              onClick={() => (forward ? openAddress(forwardUrl(forward.localPort)) : void forwardAndOpen(port))}>
              {isBusy ? <span className="spinner" aria-hidden="true" /> : (
                <>
                  {forward && <span className="lamp lit" aria-hidden="true" />}
                  {chipLabel(port, forward)}
                </>
              )}
            </button>
            {forward && !isBusy && (
              <button type="button" className="chip-close" title={`Stop forwarding port ${port}`}
                aria-label={`Stop forwarding port ${port}`} onClick={() => void close(port)}>
                ×
              </button>
            )}
          </span>
        );
      })}
      {fieldOpen ? (
        <input
          className="port-field"
          aria-label="Port to forward"
          inputMode="numeric"
          placeholder="3000"
          autoFocus
          value={field}
          onChange={(e) => setField(portFieldText(e.target.value))}
          onBlur={closeField}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              e.nativeEvent.stopImmediatePropagation();
              closeField();
            } else if (e.key === 'Enter') {
              const port = parsePort(field);
              if (port === null) {
                setError(PORT_RANGE_ERROR);
                return;
              }
              closeField();
              void forwardAndOpen(port);
            }
          }}
        />
      ) : (
        <button type="button" className="chip" title="Forward a port by number" aria-label="Forward a port by number"
          onClick={() => {
            setError('');
            setFieldOpen(true);
          }}>
          +
        </button>
      )}
    </div>
  );
}
