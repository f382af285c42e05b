// Keystroke round trips for the terminal benchmark (node --experimental-websocket).
// usage: keystrokes.mjs runner URL TOKEN SESSION N   one byte at a time through the whole terminal path
//        keystrokes.mjs floor URL TOKEN N            a bare client-socket round trip through the control plane
//        keystrokes.mjs ssh N -- SSH-ARGS...         one byte at a time through `ssh -tt ... cat`
//        keystrokes.mjs bulk-runner URL TOKEN SESSION [GO-FILE]  bytes/s of a session's output until the end mark
//        keystrokes.mjs bulk-ssh COMMAND -- SSH-ARGS...  bytes/s of `ssh -tt ... COMMAND` until the end mark
//        keystrokes.mjs bulk-pty COMMAND               bytes/s of COMMAND on a bare pseudo-terminal (script(1))
//        keystrokes.mjs screen-runner URL TOKEN SESSION ENDED-FILE [GO-FILE]
//                                                      ms from the command's end (epoch ms in ENDED-FILE) until the
//                                                      end mark is on the screen the client was sent
// With BENCH_RESULTS=FILE each mode also appends one JSON line of its figures to FILE.
import { spawn } from 'node:child_process';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';

const [mode, ...rest] = process.argv.slice(2);
const now = () => Number(process.hrtime.bigint()) / 1e6;

function result(figures) {
  if (process.env.BENCH_RESULTS) appendFileSync(process.env.BENCH_RESULTS, JSON.stringify(figures) + '\n');
}

function report(name, samples, key) {
  samples.sort((a, b) => a - b);
  const q = (p) => samples[Math.min(samples.length - 1, Math.floor((p / 100) * samples.length))];
  console.log(`${name.padEnd(34)} n=${samples.length}  p50 ${q(50).toFixed(2)} ms  p95 ${q(95).toFixed(2)} ms  p99 ${q(99).toFixed(2)} ms`);
  result({ key, p50: q(50), p99: q(99) });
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
  report('mavo terminal path (cat)', samples, 'echo-mavo');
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
  report('loopback WebSocket round trip', samples, 'echo-floor');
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
  report('ssh -tt to loopback sshd (cat)', samples, 'echo-ssh');
  child.kill();
  process.exit(0);
}

// Bulk output: timed from the begin mark to the end mark, so start-up costs stay out of the rate; the bytes
// counted are those from the begin mark on, as the terminal delivered them (line ends as CR LF).
const BEGIN_MARK = 'MAVO-BULK-BEGIN';
const END_MARK = 'MAVO-BULK-END';
function bulkMeter(name, key) {
  let first = 0;
  let bytes = 0;
  let tail = '';
  let resets = 0;
  const meter = (buf) => {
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
    const endAt = text.indexOf(END_MARK);
    if (endAt >= 0) {
      bytes -= text.length - endAt;  // the mark and what follows it are not the command's output
      const seconds = (now() - first) / 1000;
      const mib = bytes / (1024 * 1024);
      console.log(`${name.padEnd(34)} ${mib.toFixed(1)} MiB in ${seconds.toFixed(2)} s  ${(mib / seconds).toFixed(1)} MiB/s` +
        (resets ? `  (${resets} restarts of the stream)` : ''));
      result({ key, bytes, seconds, rate: mib / seconds, resets });
      process.exit(0);
    }
    tail = text.slice(-END_MARK.length);
  };
  meter.reset = () => resets++;
  return meter;
}

// A client of one session's terminal: authenticates, attaches, hands decoded output to onData and notes
// restarts (an offset below the expected one).
// With goFile, creates that file once the replay is over: the command waits for it, so its output cannot
// start before the client is there to see it.
function attachTerminal(url, token, sessionId, onData, onReset, goFile) {
  let expected = -1;
  const ws = socket(url, token, (f) => {
    if (f.type === 'authenticated') ws.send(JSON.stringify({ type: 'terminal.attach', sessionId }));
    else if (f.type === 'terminal.live' && goFile) writeFileSync(goFile, '');
    else if (f.type === 'terminal.data') {
      const bytes = Buffer.from(f.data, 'base64');
      if (typeof f.offset === 'number') {
        if (expected >= 0 && f.offset < expected) onReset?.();
        expected = f.offset + bytes.length;
      }
      onData(bytes);
    }
  });
  return ws;
}

// Gives up rather than hang when the end never arrives, saying how far it got.
function deadline(seconds, what) {
  setTimeout(() => {
    console.log(`${what}: no end mark within ${seconds} s`);
    process.exit(2);
  }, seconds * 1000).unref();
}

if (mode === 'bulk-runner') {
  const [url, token, sessionId, goFile] = rest;
  const meter = bulkMeter('mavo terminal path (cat file)', 'bulk-mavo');
  deadline(Number(process.env.BULK_TIMEOUT ?? 120), 'mavo terminal path');
  attachTerminal(url, token, sessionId, meter, () => meter.reset(), goFile);
} else if (mode === 'screen-runner') {
  const [url, token, sessionId, endedFile, goFile] = rest;
  deadline(Number(process.env.BULK_TIMEOUT ?? 120), 'mavo terminal path with tmux');
  let tail = '';
  let received = 0;
  attachTerminal(url, token, sessionId, (bytes) => {
    received += bytes.length;
    const text = tail + bytes.toString('latin1');
    if (text.includes(END_MARK)) {
      const shownAt = Date.now();
      // The mark is drawn after the command wrote the file; wait for the file if this read raced it.
      const check = () => {
        let ended = NaN;
        try {
          ended = Number(readFileSync(endedFile, 'utf8').trim());
        } catch {}
        if (!Number.isFinite(ended) || ended <= 0) return setTimeout(check, 5);
        const ms = shownAt - ended;
        console.log(`${'mavo terminal path with tmux'.padEnd(34)} final screen ${ms.toFixed(0)} ms after the command ended, ${(received / 1048576).toFixed(1)} MiB of screens`);
        result({ key: 'screen-tmux', ms, bytes: received });
        process.exit(0);
      };
      check();
    }
    tail = text.slice(-END_MARK.length);
  }, undefined, goFile);
} else if (mode === 'bulk-ssh') {
  const [command, dashdash, ...args] = rest;
  const meter = bulkMeter('ssh -tt to loopback sshd (cat file)', 'bulk-ssh');
  const child = spawn('ssh', ['-tt', ...args, command], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdout.on('data', (d) => meter(d));
} else if (mode === 'bulk-pty') {
  const [command] = rest;
  const meter = bulkMeter('bare pseudo-terminal (cat file)', 'bulk-pty');
  // script(1) runs the command on a fresh pseudo-terminal and copies its output: the terminal alone.
  const child = spawn('script', ['-qfec', command, '/dev/null'], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdout.on('data', (d) => meter(d));
}
