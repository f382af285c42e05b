// One session's terminal: the xterm.js widget, its stream from the client socket and the input rules.
// Owned by the React view that mounts it; every listener it registers is released by dispose().
import { FitAddon } from '@xterm/addon-fit';
import { WebglAddon } from '@xterm/addon-webgl';
import { Terminal } from '@xterm/xterm';
import type { TerminalHandler } from '../api/socket';
import { createSgrMouseWatcher, isMacPlatform, selectionForceKey } from './mouse';
import { ReplayMarker, stripCapabilityAnswers } from './replay';
import { cellIndex, createScrollBatcher, wheelLines } from './scroll';
import { TERMINAL_OPTIONS } from './theme';

export const OFFLINE_STATUS_TEXT = "The machine's Mavo helper is offline — reconnecting shows the live terminal again.";
export const REPAINT_INTERVAL_MS = 500;
const REPORTS_PER_FRAME = 2;

export interface TerminalTransport {
  attachTerminal(sessionId: string, handler: TerminalHandler): () => void;
  sendTerminalInput(sessionId: string, text: string): void;
  sendTerminalRefresh(sessionId: string): void;
  sendTerminalResize(sessionId: string, cols: number, rows: number): void;
}

export interface SessionTerminalOptions {
  transport: TerminalTransport;
  onStatusText?: (text: string) => void;
  now?: () => number;
}

export class SessionTerminal {
  live: boolean;
  readonly widget: Terminal;
  private readonly fit = new FitAddon();
  private readonly marker: ReplayMarker;
  private readonly mouse = createSgrMouseWatcher();
  private readonly batcher;
  private readonly now: () => number;
  private readonly disposers: (() => void)[] = [];
  private pointer = { column: 1, row: 1 };
  private visible = false;
  private lastRefresh = Number.NEGATIVE_INFINITY;
  private frame: number | undefined;
  private statusText = '';
  private disposed = false;

  constructor(
    private readonly grid: HTMLElement,
    readonly sessionId: string,
    live: boolean,
    private readonly options: SessionTerminalOptions,
  ) {
    this.live = live;
    this.now = options.now ?? (() => performance.now());
    this.marker = new ReplayMarker(this.now);
    this.widget = new Terminal({ ...TERMINAL_OPTIONS });
    this.batcher = createScrollBatcher(REPORTS_PER_FRAME, () => this.widget.rows);
    this.widget.loadAddon(this.fit);
    this.widget.open(grid);
    this.loadGpuRenderer();

    this.widget.attachCustomWheelEventHandler((event) => this.onWheel(event));
    const press = (event: MouseEvent) => this.overrideSelection(event);
    grid.addEventListener('mousedown', press, true);
    this.disposers.push(() => grid.removeEventListener('mousedown', press, true));
    const visibility = () => {
      if (document.visibilityState === 'visible') this.requestRepaint();
    };
    document.addEventListener('visibilitychange', visibility);
    this.disposers.push(() => document.removeEventListener('visibilitychange', visibility));
    this.refit();

    const detach = options.transport.attachTerminal(sessionId, this.handler());
    this.disposers.push(detach);
    this.marker.restart();
    if (this.live) this.reportSize();

    const input = this.widget.onData((data) => this.onInput(data));
    this.disposers.push(() => input.dispose());
    if (typeof ResizeObserver !== 'undefined') {
      const observer = new ResizeObserver(() => this.refit());
      observer.observe(grid);
      this.disposers.push(() => observer.disconnect());
    }
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.frame !== undefined) cancelAnimationFrame(this.frame);
    this.frame = undefined;
    // Release in reverse so the detach runs before the widget goes.
    for (const release of this.disposers.reverse()) release();
    this.widget.dispose();
  }

  focus(): void {
    this.widget.focus();
  }

  handler(): TerminalHandler {
    return {
      onData: (bytes) => {
        this.mouse.scan(bytes);
        this.widget.write(bytes);
      },
      onReset: () => {
        this.marker.restart();
        this.mouse.reset();
        this.batcher.reset();
        this.widget.reset();
      },
      // The empty write completes only after every byte before it, and the answers they provoked, were parsed.
      onLive: () => this.widget.write('', () => this.marker.markOver()),
      onStatus: (code) => this.setStatus(code === 'runner_disconnected' ? OFFLINE_STATUS_TEXT : ''),
    };
  }

  onInput(data: string): void {
    if (!this.live) return;
    const text = this.marker.replaying() ? stripCapabilityAnswers(data) : data;
    if (text !== '') this.options.transport.sendTerminalInput(this.sessionId, text);
  }

  refit(): void {
    if (this.disposed) return;
    if (this.grid.clientWidth === 0 || this.grid.clientHeight === 0) {
      this.visible = false;
      return;
    }
    try {
      this.fit.fit();
    } catch {
      // the renderer has not measured its cells yet; the next size change fits again
    }
    if (this.live) this.reportSize();
    if (!this.visible) {
      this.visible = true;
      this.requestRepaint();
    }
  }

  requestRepaint(): void {
    if (!this.live) return;
    const now = this.now();
    if (now - this.lastRefresh < REPAINT_INTERVAL_MS) return;
    this.lastRefresh = now;
    this.options.transport.sendTerminalRefresh(this.sessionId);
  }

  private reportSize(): void {
    this.options.transport.sendTerminalResize(this.sessionId, this.widget.cols, this.widget.rows);
  }

  private setStatus(text: string): void {
    if (text === this.statusText) return;
    this.statusText = text;
    this.options.onStatusText?.(text);
  }

  private loadGpuRenderer(): void {
    if (typeof navigator !== 'undefined' && navigator.webdriver) return;
    try {
      const gpu = new WebglAddon();
      // On a lost context the renderer goes and the document renderer takes over.
      gpu.onContextLoss(() => gpu.dispose());
      this.widget.loadAddon(gpu);
    } catch {
      // no WebGL here: the document renderer stays
    }
  }

  // Answers true to leave the event to the widget.
  private onWheel(event: WheelEvent): boolean {
    if (!this.live || !this.mouse.active() || event.shiftKey) return true;
    if (this.widget.modes.mouseTrackingMode === 'none') return true;
    const screen = this.widget.element?.querySelector('.xterm-screen') ?? this.grid;
    const box = screen.getBoundingClientRect();
    const cellWidth = box.width / this.widget.cols;
    const cellHeight = box.height / this.widget.rows;
    if (!(cellWidth > 0) || !(cellHeight > 0)) return true;
    this.pointer = {
      column: cellIndex((event.clientX - box.left) / cellWidth, this.widget.cols),
      row: cellIndex((event.clientY - box.top) / cellHeight, this.widget.rows),
    };
    this.batcher.add(wheelLines(event, cellHeight, this.widget.rows));
    if (this.frame === undefined) this.frame = requestAnimationFrame(() => this.drain());
    event.preventDefault();
    return false;
  }

  private drain(): void {
    this.frame = undefined;
    const reports = this.batcher.take(this.pointer.column, this.pointer.row);
    if (reports !== '') this.options.transport.sendTerminalInput(this.sessionId, reports);
    if (this.batcher.owes()) this.frame = requestAnimationFrame(() => this.drain());
  }

  private overrideSelection(event: MouseEvent): void {
    if (this.widget.modes.mouseTrackingMode === 'none') return;
    const key = selectionForceKey(event, isMacPlatform(navigator.userAgent));
    // Shadow the flag on this one event so the widget selects instead of reporting the press.
    if (key) Object.defineProperty(event, key, { value: true, configurable: true });
  }
}
