// The client socket: live events and the byte streams of attached terminals, over one WebSocket per page.
import { baseUrl } from '../config';
import { currentToken, reportTokenRefused } from './request';
import type { AgentEvent } from './types';

export interface TerminalHandler {
  onData(bytes: Uint8Array): void;
  onReset(): void;
  onLive?(): void;
  onStatus?(code: string): void;
}

export const RECONNECT_FIRST_MS = 1_500;
export const RECONNECT_MAX_MS = 30_000;
// The control plane closes an unauthenticated socket with this code when the token is wrong.
export const CLOSE_POLICY = 1008;

// Module state, touched only on the page's event loop.
const handlers = new Map<string, TerminalHandler>();
const expectedOffsets = new Map<string, number>();
// The size each attached terminal last asked for: a frame sent while the socket is down is lost, and the
// pseudo-terminal must not stay at a size another window left behind.
const sizes = new Map<string, { cols: number; rows: number }>();
let activeSocket: WebSocket | undefined;
let socketAuthenticated = false;

export function socketUrl(base: string): string {
  const url = new URL(base);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  url.pathname = '/v1/ws/client';
  url.search = '';
  url.hash = '';
  return url.toString();
}

function decodeBase64(data: string): Uint8Array {
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function encodeBase64Utf8(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function sendTerminalFrame(frame: Record<string, unknown>): void {
  const socket = activeSocket;
  if (!socket || !socketAuthenticated || socket.readyState !== WebSocket.OPEN) return;
  socket.send(JSON.stringify(frame));
}

function handleTerminalData(frame: { sessionId?: unknown; data?: unknown; offset?: unknown }): void {
  if (typeof frame.sessionId !== 'string') return;
  const handler = handlers.get(frame.sessionId);
  if (!handler || typeof frame.data !== 'string') return;
  let bytes: Uint8Array;
  try {
    bytes = decodeBase64(frame.data);
  } catch {
    return;
  }
  if (typeof frame.offset === 'number') {
    const expected = expectedOffsets.get(frame.sessionId);
    // The runner starts its replay over on a re-attach, a reconnect or a duplicate attach.
    if (expected !== undefined && frame.offset < expected) handler.onReset();
    expectedOffsets.set(frame.sessionId, frame.offset + bytes.length);
  }
  handler.onData(bytes);
}

function handleFrame(raw: unknown, onEvent: (event: AgentEvent) => void, onAuthenticated: () => void): void {
  if (typeof raw !== 'string') return;
  let frame: Record<string, unknown>;
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!parsed || typeof parsed !== 'object') return;
    frame = parsed as Record<string, unknown>;
  } catch {
    return;
  }
  switch (frame.type) {
    case 'authenticated':
      onAuthenticated();
      break;
    case 'event':
      if (frame.event && typeof frame.event === 'object') onEvent(frame.event as AgentEvent);
      break;
    case 'terminal.data':
      handleTerminalData(frame);
      break;
    case 'terminal.live': {
      const handler = typeof frame.sessionId === 'string' ? handlers.get(frame.sessionId) : undefined;
      handler?.onLive?.();
      break;
    }
    case 'terminal.status': {
      const handler = typeof frame.sessionId === 'string' ? handlers.get(frame.sessionId) : undefined;
      if (typeof frame.code === 'string') handler?.onStatus?.(frame.code);
      break;
    }
    default:
      break;
  }
}

export function connectEvents(
  onEvent: (event: AgentEvent) => void,
  onConnection: (connected: boolean) => void,
): () => void {
  if (currentToken() === '') return () => {};
  const url = socketUrl(baseUrl);
  let stopped = false;
  let delay = RECONNECT_FIRST_MS;
  let reopenTimer: ReturnType<typeof setTimeout> | undefined;
  let socket: WebSocket | undefined;

  const open = () => {
    reopenTimer = undefined;
    const ws = new WebSocket(url);
    socket = ws;
    activeSocket = ws;
    let closed = false;
    let authenticated = false;
    const sentToken = currentToken();
    ws.onopen = () => {
      ws.send(JSON.stringify({ type: 'authenticate', token: sentToken }));
    };
    ws.onmessage = (message) => {
      handleFrame(message.data, onEvent, () => {
        authenticated = true;
        if (activeSocket === ws) socketAuthenticated = true;
        delay = RECONNECT_FIRST_MS;
        onConnection(true);
        for (const [sessionId, handler] of handlers) {
          handler.onReset();
          sendTerminalFrame({ type: 'terminal.attach', sessionId });
          const size = sizes.get(sessionId);
          if (size) sendTerminalFrame({ type: 'terminal.resize', sessionId, ...size });
        }
      });
    };
    ws.onerror = () => {
      ws.close();
    };
    ws.onclose = (event: CloseEvent) => {
      if (closed) return;
      closed = true;
      if (activeSocket === ws) socketAuthenticated = false;
      // A stopped subscription has no listener left; a late close must not mark a newer one offline.
      if (stopped) return;
      if (!authenticated && event?.code === CLOSE_POLICY) {
        // Retrying a refused token can only be refused again.
        reportTokenRefused(sentToken);
        return;
      }
      onConnection(false);
      reopenTimer = setTimeout(open, delay);
      delay = Math.min(delay * 2, RECONNECT_MAX_MS);
    };
  };
  open();

  return () => {
    if (stopped) return;
    stopped = true;
    if (reopenTimer !== undefined) clearTimeout(reopenTimer);
    reopenTimer = undefined;
    if (socket && activeSocket === socket) {
      socketAuthenticated = false;
      activeSocket = undefined;
    }
    socket?.close();
  };
}

export function attachTerminal(sessionId: string, handler: TerminalHandler): () => void {
  handlers.set(sessionId, handler);
  expectedOffsets.delete(sessionId);
  sendTerminalFrame({ type: 'terminal.attach', sessionId });
  return () => {
    if (handlers.get(sessionId) !== handler) return;
    handlers.delete(sessionId);
    expectedOffsets.delete(sessionId);
    sizes.delete(sessionId);
    sendTerminalFrame({ type: 'terminal.detach', sessionId });
  };
}

export function sendTerminalInput(sessionId: string, text: string): void {
  sendTerminalFrame({ type: 'terminal.input', sessionId, data: encodeBase64Utf8(text) });
}

export function sendTerminalRefresh(sessionId: string): void {
  sendTerminalFrame({ type: 'terminal.refresh', sessionId });
}

export function sendTerminalResize(sessionId: string, cols: number, rows: number): void {
  if (handlers.has(sessionId)) sizes.set(sessionId, { cols, rows });
  sendTerminalFrame({ type: 'terminal.resize', sessionId, cols, rows });
}
