import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { onTokenRefused, setRuntimeToken } from './request';
import {
  attachTerminal as attachRaw, connectEvents, sendTerminalInput, sendTerminalResize, socketUrl, type TerminalHandler,
} from './socket';

// Stands in for the browser's WebSocket so reconnect timing can run on fake timers; the real socket is
// exercised end to end against the control plane.
class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static all: FakeSocket[] = [];
  readyState = FakeSocket.CONNECTING;
  sent: Record<string, unknown>[] = [];
  onopen?: () => void;
  onmessage?: (m: { data: unknown }) => void;
  onclose?: (e?: { code: number }) => void;
  onerror?: () => void;
  constructor(public url: string) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.();
  }
  serverCloses(code: number) {
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.({ code });
  }
  serverOpens() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
  }
  serverSends(frame: unknown) {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }
}

const last = () => FakeSocket.all[FakeSocket.all.length - 1];
const b64 = (text: string) => btoa(text);

function recordingHandler() {
  const log: string[] = [];
  const handler: TerminalHandler = {
    onData: (bytes) => log.push(`data:${new TextDecoder().decode(bytes)}`),
    onReset: () => log.push('reset'),
    onLive: () => log.push('live'),
    onStatus: (code) => log.push(`status:${code}`),
  };
  return { log, handler };
}

let stops: (() => void)[] = [];
// Registered handlers are page-wide state; every test detaches what it attached.
function attachTerminal(sessionId: string, handler: TerminalHandler) {
  const detach = attachRaw(sessionId, handler);
  stops.unshift(detach);
  return detach;
}
beforeEach(() => {
  FakeSocket.all = [];
  stops = [];
  vi.useFakeTimers();
  vi.stubGlobal('WebSocket', FakeSocket);
  setRuntimeToken('first');
});
afterEach(() => {
  for (const stop of stops) stop();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function connect(onEvent = vi.fn(), onConnection = vi.fn()) {
  const stop = connectEvents(onEvent, onConnection);
  stops.push(stop);
  return { stop, onEvent, onConnection };
}

function authenticate(socket = last()) {
  socket.serverOpens();
  socket.serverSends({ type: 'authenticated' });
}

describe('client socket', () => {
  it('derives the socket address from the base URL', () => {
    expect(socketUrl('http://127.0.0.1:8678')).toBe('ws://127.0.0.1:8678/v1/ws/client');
    expect(socketUrl('https://cp.example/api')).toBe('wss://cp.example/v1/ws/client');
  });

  it.each([
    { name: 'a refused token is reported and not tried again', code: 1008, refused: ['first'], sockets: 1 },
    { name: 'a dropped connection is tried again', code: 1006, refused: [], sockets: 2 },
  ])('$name', ({ code, refused, sockets }) => {
    const seen: string[] = [];
    const stop = onTokenRefused((t) => seen.push(t));
    const { onConnection } = connect();
    last().serverOpens();
    last().serverCloses(code);
    vi.advanceTimersByTime(60_000);
    stop();
    expect(seen).toEqual(refused);
    expect(FakeSocket.all).toHaveLength(sockets);
    expect(onConnection).not.toHaveBeenCalledWith(true);
  });

  it('opens nothing without a token', () => {
    setRuntimeToken('');
    connect();
    expect(FakeSocket.all).toHaveLength(0);
    setRuntimeToken('later');
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.all).toHaveLength(0);
  });

  it('authenticates with the token current at each opening', () => {
    const { onConnection } = connect();
    last().serverOpens();
    expect(last().sent[0]).toEqual({ type: 'authenticate', token: 'first' });
    last().serverSends({ type: 'authenticated' });
    expect(onConnection).toHaveBeenLastCalledWith(true);
    setRuntimeToken('refreshed');
    last().close();
    expect(onConnection).toHaveBeenLastCalledWith(false);
    vi.advanceTimersByTime(1_500);
    last().serverOpens();
    expect(last().sent[0]).toEqual({ type: 'authenticate', token: 'refreshed' });
  });

  it('grows the reconnect delay until an authentication resets it', () => {
    connect();
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const count = FakeSocket.all.length;
      last().close();
      let waited = 0;
      while (FakeSocket.all.length === count) {
        vi.advanceTimersByTime(500);
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1_500, 3_000, 6_000, 12_000, 24_000, 30_000, 30_000]);

    // A server that accepts the socket but never authenticates keeps the long wait.
    last().serverOpens();
    last().close();
    vi.advanceTimersByTime(29_999);
    const before = FakeSocket.all.length;
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all.length).toBe(before + 1);

    authenticate();
    last().close();
    vi.advanceTimersByTime(1_500);
    expect(FakeSocket.all.length).toBe(before + 2);
  });

  it('stops for good and passes events on', () => {
    const { stop, onEvent } = connect();
    authenticate();
    last().serverSends({ type: 'event', event: { type: 'agent.started', sessionId: 's1' } });
    last().serverSends('not json');
    last().serverSends({ type: 'other' });
    expect(onEvent).toHaveBeenCalledTimes(1);
    stop();
    vi.advanceTimersByTime(120_000);
    expect(FakeSocket.all).toHaveLength(1);
  });
});

describe('terminal registry', () => {
  it('resets once when the offset goes back and never for chunks without one', () => {
    connect();
    authenticate();
    const { log, handler } = recordingHandler();
    attachTerminal('s1', handler);
    const socket = last();
    socket.serverSends({ type: 'terminal.data', sessionId: 's1', data: b64('abc'), offset: 0 });
    socket.serverSends({ type: 'terminal.data', sessionId: 's1', data: b64('de'), offset: 3 });
    socket.serverSends({ type: 'terminal.data', sessionId: 's1', data: b64('x') });
    socket.serverSends({ type: 'terminal.data', sessionId: 's1', data: b64('y') });
    socket.serverSends({ type: 'terminal.data', sessionId: 's1', data: b64('ab'), offset: 0 });
    socket.serverSends({ type: 'terminal.data', sessionId: 's1', data: b64('cde'), offset: 2 });
    socket.serverSends({ type: 'terminal.live', sessionId: 's1' });
    socket.serverSends({ type: 'terminal.status', sessionId: 's1', code: 'runner_disconnected' });
    socket.serverSends({ type: 'terminal.data', sessionId: 'other', data: b64('zz'), offset: 0 });
    expect(log).toEqual([
      'data:abc', 'data:de', 'data:x', 'data:y', 'reset', 'data:ab', 'data:cde', 'live', 'status:runner_disconnected',
    ]);
  });

  it('re-attaches every handler after a reconnect, clearing each screen first', () => {
    connect();
    authenticate();
    const one = recordingHandler();
    const two = recordingHandler();
    attachTerminal('s1', one.handler);
    attachTerminal('s2', two.handler);
    expect(last().sent.slice(1)).toEqual([
      { type: 'terminal.attach', sessionId: 's1' },
      { type: 'terminal.attach', sessionId: 's2' },
    ]);
    last().close();
    vi.advanceTimersByTime(1_500);
    authenticate();
    expect(last().sent.slice(1)).toEqual([
      { type: 'terminal.attach', sessionId: 's1' },
      { type: 'terminal.attach', sessionId: 's2' },
    ]);
    expect(one.log).toEqual(['reset']);
    expect(two.log).toEqual(['reset']);
  });

  it('gives the runner the size of a terminal opened or resized while the socket was down', () => {
    connect();
    attachTerminal('s1', recordingHandler().handler);
    sendTerminalResize('s1', 100, 30);
    authenticate();
    expect(last().sent.slice(1)).toEqual([
      { type: 'terminal.attach', sessionId: 's1' },
      { type: 'terminal.resize', sessionId: 's1', cols: 100, rows: 30 },
    ]);
    last().close();
    sendTerminalResize('s1', 90, 24);
    vi.advanceTimersByTime(1_500);
    authenticate();
    expect(last().sent.slice(1)).toEqual([
      { type: 'terminal.attach', sessionId: 's1' },
      { type: 'terminal.resize', sessionId: 's1', cols: 90, rows: 24 },
    ]);
  });

  it('lets only the current handler detach, and drops frames while not authenticated', () => {
    connect();
    const first = recordingHandler();
    const second = recordingHandler();
    last().serverOpens();
    const detachFirst = attachTerminal('s1', first.handler);
    sendTerminalInput('s1', 'dropped');
    expect(last().sent).toEqual([{ type: 'authenticate', token: 'first' }]);
    last().serverSends({ type: 'authenticated' });
    const detachSecond = attachTerminal('s1', second.handler);
    detachFirst();
    sendTerminalInput('s1', 'é\r');
    detachSecond();
    expect(last().sent.slice(1)).toEqual([
      { type: 'terminal.attach', sessionId: 's1' },
      { type: 'terminal.attach', sessionId: 's1' },
      { type: 'terminal.input', sessionId: 's1', data: btoa('\xc3\xa9\r') },
      { type: 'terminal.detach', sessionId: 's1' },
    ]);
  });
});
