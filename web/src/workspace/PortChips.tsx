// The machine's ports at the end of the tab strip: reported or forwarded, a click forwards and opens.
import { useEffect, useRef, useState } from 'react';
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
  // Ports that are not the person's to open (the control plane's own); shown only if already forwarded.
  hidden?: ReadonlySet<number>;
  // How many chips fit beside the tabs; the rest fold into one menu. Unlimited when absent.
  capacity?: number;
}

export const PORT_RANGE_ERROR = 'Enter a port between 1 and 65535';

export function chipPorts(listening: number[], forwards: HostForward[], hidden: ReadonlySet<number> = new Set()): number[] {
  const shown = listening.filter((p) => !hidden.has(p));
  return [...new Set([...shown, ...forwards.map((f) => f.remotePort)])].sort((a, b) => a - b);
}

// A chip is about this wide (":12345" in the chip font with its padding and gap); a forward's "→ :port" is two.
export const CHIP_WIDTH_PX = 64;

// The strip's buttons around the chips: the rail toggle, "+", the "N ports" menu and the forward field.
const STRIP_FIXED_PX = 250;

// How many chip widths the strip can spare once the tabs have the room they need (`tabsPx`), and never more
// than half the strip: tabs come first, ports fold into their menu.
export function chipCapacity(stripWidth: number, tabsPx = 0): number {
  if (!Number.isFinite(stripWidth) || stripWidth <= 0) return 0;
  const spare = Math.min(stripWidth * 0.5, stripWidth - STRIP_FIXED_PX - Math.max(0, tabsPx));
  return Math.max(0, Math.floor(spare / CHIP_WIDTH_PX));
}

// Forwarded ports stay in sight first (they are what a person opens), then the lowest numbers; a chip that
// would leave exactly one port behind takes its place instead of a menu of one.
export function collapseChips(ports: number[], forwards: HostForward[], capacity: number): { shown: number[]; folded: number[] } {
  const widthOf = (port: number) => {
    const f = forwards.find((x) => x.remotePort === port);
    return f && f.localPort !== port ? 2 : 1;
  };
  const total = ports.reduce((n, p) => n + widthOf(p), 0);
  if (total <= capacity) return { shown: ports, folded: [] };
  const forwarded = new Set(forwards.map((f) => f.remotePort));
  const order = [...ports.filter((p) => forwarded.has(p)), ...ports.filter((p) => !forwarded.has(p))];
  const kept = new Set<number>();
  let used = 0;
  // One slot goes to the menu button itself.
  const room = Math.max(0, capacity - 1);
  for (const port of order) {
    const w = widthOf(port);
    if (used + w > room) continue;
    kept.add(port);
    used += w;
  }
  return { shown: ports.filter((p) => kept.has(p)), folded: ports.filter((p) => !kept.has(p)) };
}

export function foldedLabel(count: number): string {
  return `${count} port${count === 1 ? '' : 's'}`;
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

function FoldedPorts(props: { anchor: DOMRect; onClose: () => void; children: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) props.onClose();
    };
    // Capture phase, and marked handled: Escape closes the menu, not the workspace.
    const escape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      props.onClose();
    };
    window.addEventListener('mousedown', outside, true);
    window.addEventListener('keydown', escape, true);
    return () => {
      window.removeEventListener('mousedown', outside, true);
      window.removeEventListener('keydown', escape, true);
    };
  });
  const width = 220;
  const left = Math.max(8, Math.min(props.anchor.right - width, window.innerWidth - width - 8));
  return (
    <div ref={ref} className="ports-menu plate" role="menu" aria-label="More ports" style={{ left, top: props.anchor.bottom + 6, width }}>
      {props.children}
    </div>
  );
}

export function PortChips(props: PortChipsProps) {
  const [busy, setBusy] = useState<ReadonlySet<number>>(new Set());
  const [fieldOpen, setFieldOpen] = useState(false);
  const [field, setField] = useState('');
  const [error, setError] = useState('');
  const [foldedOpen, setFoldedOpen] = useState<DOMRect | null>(null);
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

  const chip = (port: number) => {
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
  };

  return (
    <div className="port-chips" aria-label="Ports">
      {error && (
        <span className="port-error" title={error}>
          {error}
        </span>
      )}
      {(() => {
        const ports = chipPorts(props.listening, props.forwards, props.hidden);
        const { shown, folded } = collapseChips(ports, props.forwards, props.capacity ?? Number.POSITIVE_INFINITY);
        return (
          <>
            {shown.map((port) => chip(port))}
            {folded.length > 0 && (
              <button type="button" className="chip ports-menu-button" aria-haspopup="menu" aria-expanded={foldedOpen !== null}
                title={`More ports: ${folded.map((p) => `:${p}`).join(' ')}`}
                onClick={(e) => setFoldedOpen(foldedOpen ? null : e.currentTarget.getBoundingClientRect())}>
                {foldedLabel(folded.length)} ▾
              </button>
            )}
            {foldedOpen && folded.length > 0 && (
              <FoldedPorts anchor={foldedOpen} onClose={() => setFoldedOpen(null)}>
                {folded.map((port) => chip(port))}
              </FoldedPorts>
            )}
          </>
        );
      })()}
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
