import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { TerminalHandler } from '../api/socket';
import { OFFLINE_STATUS_TEXT, SessionTerminal, type TerminalTransport } from './SessionTerminal';

function harness(live: boolean) {
  const sent: { kind: string; args: unknown[] }[] = [];
  let handler: TerminalHandler | undefined;
  let now = 0;
  const transport: TerminalTransport = {
    attachTerminal: (id, h) => {
      handler = h;
      sent.push({ kind: 'attach', args: [id] });
      return () => sent.push({ kind: 'detach', args: [id] });
    },
    sendTerminalInput: (id, text) => sent.push({ kind: 'input', args: [id, text] }),
    sendTerminalRefresh: (id) => sent.push({ kind: 'refresh', args: [id] }),
    sendTerminalResize: (id, cols, rows) => sent.push({ kind: 'resize', args: [id, cols, rows] }),
  };
  const grid = document.createElement('div');
  document.body.appendChild(grid);
  const statuses: string[] = [];
  const view = new SessionTerminal(grid, 's1', live, {
    transport,
    onStatusText: (t) => statuses.push(t),
    now: () => now,
  });
  return {
    view,
    sent,
    statuses,
    handler: () => handler!,
    advance: (ms: number) => (now += ms),
    kinds: (kind: string) => sent.filter((s) => s.kind === kind),
  };
}

// jsdom has no media queries; the widget only asks for the pixel ratio.
beforeAll(() => {
  window.matchMedia ??= ((query: string) =>
    ({ matches: false, media: query, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} }) as unknown as MediaQueryList);
});

const views: SessionTerminal[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.dispose();
  document.body.innerHTML = '';
});

describe('SessionTerminal', () => {
  it('strips capability answers while replaying and sends them once live has been parsed', async () => {
    const h = harness(true);
    views.push(h.view);
    h.view.onInput('a\x1b[5;1R');
    expect(h.kinds('input').map((s) => s.args[1])).toEqual(['a']);
    await new Promise<void>((resolve) => {
      h.handler().onLive?.();
      h.view.widget.write('', resolve);
    });
    h.view.onInput('\x1b[5;1R');
    expect(h.kinds('input').map((s) => s.args[1])).toEqual(['a', '\x1b[5;1R']);
    // A reset starts the replay over.
    h.handler().onReset();
    h.view.onInput('\x1b[5;1R');
    expect(h.kinds('input')).toHaveLength(2);
  });

  it('drops input and size reports of a recorded session, and limits repaints to one per 500 ms', () => {
    const h = harness(false);
    views.push(h.view);
    h.view.onInput('x');
    h.view.requestRepaint();
    expect(h.kinds('input')).toHaveLength(0);
    expect(h.kinds('resize')).toHaveLength(0);
    expect(h.kinds('refresh')).toHaveLength(0);
    h.view.live = true;
    h.advance(1000);
    h.view.requestRepaint();
    h.advance(499);
    h.view.requestRepaint();
    h.advance(1);
    h.view.requestRepaint();
    expect(h.kinds('refresh')).toHaveLength(2);
  });

  it('shows the offline line for runner_disconnected and clears it for any other code', () => {
    const h = harness(true);
    views.push(h.view);
    h.handler().onStatus?.('runner_disconnected');
    h.handler().onStatus?.('live');
    expect(h.statuses).toEqual([OFFLINE_STATUS_TEXT, '']);
  });

  it('detaches on dispose', () => {
    const h = harness(true);
    h.view.dispose();
    expect(h.kinds('detach')).toHaveLength(1);
  });
});
