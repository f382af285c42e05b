// Keystroke round trips for the terminal benchmark (node --experimental-websocket).
// usage: keystrokes.mjs runner URL TOKEN SESSION N   one byte at a time through the whole terminal path
//        keystrokes.mjs floor URL TOKEN N            a bare client-socket round trip through the control plane
//        keystrokes.mjs ssh N -- SSH-ARGS...         one byte at a time through `ssh -tt ... cat`
//        keystrokes.mjs bulk-runner URL TOKEN SESSION  bytes/s of a session's output until the end mark
//        keystrokes.mjs bulk-ssh COMMAND -- SSH-ARGS...  bytes/s of `ssh -tt ... COMMAND` until the end mark
import { spawn } from 'node:child_process';

const [mode, ...rest] = process.argv.slice(2);
const now = () => Number(process.hrtime.bigint()) / 1e6;

function report(name, samples) {
  samples.sort((a, b) => a - b);
  const q = (p) => samples[Math.min(samples.length - 1, Math.floor((p / 100) * samples.length))].toFixed(2);
  console.log(`${name.padEnd(34)} n=${samples.length}  p50 ${q(50)} ms  p95 ${q(95)} ms  p99 ${q(99)} ms`);
}

function socket(url, token, onFrame) {
  const ws = new WebSocket(url.replace(/^http/, 'ws') + '/v1/ws/client');
  ws.onopen = () => ws.send(JSON.stringify({ type: 'authenticate', token }));
  ws.onmessage = (m) => onFrame(JSON.parse(m.data));
  ws.onerror = (e) => {
    console.error('socket error', e.message ?? e);
    process.exit(1);
  };
  return ws;
}

// Sends one byte, waits for it to come back, repeats; `echoed(buffer)` says whether the byte has arrived.
async function loop(n, sendByte, waitEcho) {
  const samples = [];
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  for (let i = 0; i < n; i++) {
    // A random pause (not measured) between keys, as a typist's, so keys do not fall in step with a poll.
    await new Promise((r) => setTimeout(r, Math.random() * 45));
    const c = letters[i % letters.length];
    const t0 = now();
    const arrived = waitEcho(c);
    sendByte(c);
    await arrived;
    samples.push(now() - t0);
  }
  return samples;
}

if (mode === 'runner') {
  const [url, token, sessionId, n] = rest;
  let pending = null;
  let live = false;
  let started;
  const ready = new Promise((r) => (started = r));
  const ws = socket(url, token, (f) => {
    if (f.type === 'authenticated') ws.send(JSON.stringify({ type: 'terminal.attach', sessionId }));
    else if (f.type === 'terminal.live') {
      live = true;
      started();
    } else if (f.type === 'terminal.data' && live && pending) {
      const text = Buffer.from(f.data, 'base64').toString('latin1');
      if (text.includes(pending.c)) {
        const p = pending;
        pending = null;
        p.resolve();
      }
    }
  });
  await ready;
  const samples = await loop(
    Number(n),
    (c) => ws.send(JSON.stringify({ type: 'terminal.input', sessionId, data: Buffer.from(c).toString('base64') })),
    (c) => new Promise((resolve) => (pending = { c, resolve })),
  );
  report('mavo terminal path (cat)', samples);
  process.exit(0);
} else if (mode === 'floor') {
  const [url, token, n] = rest;
  let pending = null;
  let authed;
  const ready = new Promise((r) => (authed = r));
  let first = true;
  const ws = socket(url, token, (f) => {
    if (f.type !== 'authenticated') return;
    if (first) {
      first = false;
      authed();
    } else if (pending) {
      const p = pending;
      pending = null;
      p();
    }
  });
  await ready;
  const samples = await loop(
    Number(n),
    () => ws.send(JSON.stringify({ type: 'authenticate', token })),
    () => new Promise((resolve) => (pending = resolve)),
  );
  report('loopback WebSocket round trip', samples);
  process.exit(0);
} else if (mode === 'ssh') {
  const [n, dashdash, ...args] = rest;
  const child = spawn('ssh', ['-tt', ...args, 'cat'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let pending = null;
  let buffer = '';
  child.stdout.on('data', (d) => {
    buffer += d.toString('latin1');
    if (pending && buffer.includes(pending.c)) {
      buffer = '';
      const p = pending;
      pending = null;
      p.resolve();
    }
  });
  // Let the remote side settle before measuring.
  await new Promise((r) => setTimeout(r, 1500));
  buffer = '';
  const samples = await loop(
    Number(n),
    (c) => child.stdin.write(c),
    (c) => new Promise((resolve) => (pending = { c, resolve })),
  );
  report('ssh -tt to loopback sshd (cat)', samples);
  child.kill();
  process.exit(0);
}

// Bulk output: timed from the begin mark to the end mark, so start-up costs stay out of the rate.
const BEGIN_MARK = 'MAVO-BULK-BEGIN';
const END_MARK = 'MAVO-BULK-END';
function bulkMeter(name) {
  let first = 0;
  let bytes = 0;
  let tail = '';
  return (buf) => {
    const text = tail + buf.toString('latin1');
    if (!first) {
      const at = text.indexOf(BEGIN_MARK);
      if (at < 0) {
        tail = text.slice(-BEGIN_MARK.length);
        return;
      }
      first = now();
      bytes = text.length - at;
    } else {
      bytes += buf.length;
    }
    if (text.includes(END_MARK)) {
      const seconds = (now() - first) / 1000;
      const mib = bytes / (1024 * 1024);
      console.log(`${name.padEnd(34)} ${mib.toFixed(1)} MiB in ${seconds.toFixed(2)} s  ${(mib / seconds).toFixed(1)} MiB/s`);
      process.exit(0);
    }
    tail = text.slice(-END_MARK.length);
  };
}

if (mode === 'bulk-runner') {
  const [url, token, sessionId] = rest;
  const meter = bulkMeter('mavo terminal path (cat file)');
  const ws = socket(url, token, (f) => {
    if (f.type === 'authenticated') ws.send(JSON.stringify({ type: 'terminal.attach', sessionId, fromOffset: 0 }));
    else if (f.type === 'terminal.data') meter(Buffer.from(f.data, 'base64'));
  });
} else if (mode === 'bulk-ssh') {
  const [command, dashdash, ...args] = rest;
  const meter = bulkMeter('ssh -tt to loopback sshd (cat file)');
  const child = spawn('ssh', ['-tt', ...args, command], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdout.on('data', (d) => meter(d));
}
