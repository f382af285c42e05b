// A terminal client of the control plane's client socket that checks the stream it receives (node --experimental-websocket).
// usage: stream-client.mjs URL TOKEN SESSION OUT [--until TEXT] [--limit SECONDS]
// The session prints numbered lines "L%08d" + 60 "x"; every complete line must be one of them, each following
// the one before, except across an explicit reset (a chunk whose offset lies below what was received, which is
// how both the runner and the control plane start a stream over). A forward jump in offsets without a reset
// is a gap. Every 0.5 s and at the end OUT is rewritten with the figures as JSON, including the tail of the
// stream and its offset, so the caller can compare it with raw.log. Ends once TEXT has arrived (or at the limit).
import { renameSync, writeFileSync } from 'node:fs';

const args = process.argv.slice(2);
const [url, token, sessionId, out] = args;
const opt = (name, dflt) => (args.indexOf(name) >= 0 ? args[args.indexOf(name) + 1] : dflt);
const until = opt('--until', null);
const limitSeconds = Number(opt('--limit', '120'));
const started = Date.now();
const TailBytes = 64 * 1024;

const fig = {
  frames: 0, bytes: 0, resets: 0, gaps: 0, badLines: 0, outOfOrder: 0, lines: 0, lastCounter: -1,
  live: 0, statuses: [], done: false, closed: null, seconds: 0, tailOffset: 0, tail: '',
};
let end = -1;          // offset just past the last byte received; -1 before the first chunk
let resync = true;     // after a start or reset the first (partial) line is not judged
let partial = '';
let expect = -1;       // the counter the next line must carry, -1 when any is fine
let tail = Buffer.alloc(0);
let tailOffset = 0;

function save() {
  fig.seconds = (Date.now() - started) / 1000;
  fig.tail = tail.toString('base64');
  fig.tailOffset = tailOffset;
  // Written aside and renamed, so the test never reads half a file.
  writeFileSync(out + '.tmp', JSON.stringify(fig));
  renameSync(out + '.tmp', out);
}
const saver = setInterval(save, 500);
function finish(code) {
  clearInterval(saver);
  save();
  setTimeout(() => process.exit(code), 100);
}
setTimeout(() => finish(fig.done || !until ? 0 : 1), limitSeconds * 1000);

function reset() {
  fig.resets++;
  partial = '';
  resync = true;
  expect = -1;
  tail = Buffer.alloc(0);
}

function judge(text) {
  partial += text;
  let nl;
  while ((nl = partial.indexOf('\n')) >= 0) {
    let line = partial.slice(0, nl);
    partial = partial.slice(nl + 1);
    if (line.endsWith('\r')) line = line.slice(0, -1);
    if (resync) {
      resync = false;
      // The first piece after a reset usually starts mid-line; a whole line is still judged.
      if (!/^L\d{8}x{60}$/.test(line) && !/^DONE \d+$/.test(line)) continue;
    }
    if (line === '') continue;
    const m = /^L(\d{8})x{60}$/.exec(line);
    if (m) {
      const n = Number(m[1]);
      fig.lines++;
      if (expect >= 0 && n !== expect) fig.outOfOrder++;
      expect = n + 1;
      fig.lastCounter = n;
    } else if (/^DONE \d+$/.test(line)) {
      if (until && line.includes(until)) fig.done = true;
    } else {
      fig.badLines++;
      if (fig.badLines <= 5) console.error(`bad line: ${JSON.stringify(line.slice(0, 120))}`);
    }
  }
}

const ws = new WebSocket(url.replace(/^http/, 'ws') + '/v1/ws/client');
const send = (frame) => ws.send(JSON.stringify(frame));
ws.onopen = () => send({ type: 'authenticate', token });
ws.onerror = (e) => console.error(`socket error: ${e.message ?? e}`);
ws.onclose = (e) => {
  fig.closed = `${e.code} ${e.reason}`;
  finish(fig.done || !until ? 0 : 1);
};
ws.onmessage = (msg) => {
  const frame = JSON.parse(msg.data);
  if (frame.type === 'authenticated') {
    send({ type: 'terminal.attach', sessionId });
    return;
  }
  if (frame.sessionId !== sessionId) return;
  if (frame.type === 'terminal.status') {
    fig.statuses.push(frame.code);
  } else if (frame.type === 'terminal.live') {
    fig.live++;
  } else if (frame.type === 'terminal.data') {
    const offset = frame.offset ?? 0;
    const data = Buffer.from(frame.data, 'base64');
    fig.frames++;
    fig.bytes += data.length;
    if (end >= 0 && offset < end) {
      reset();
    } else if (end >= 0 && offset > end) {
      fig.gaps++;
      console.error(`gap: chunk at ${offset}, expected ${end}`);
      partial = '';
      resync = true;
      expect = -1;
      tail = Buffer.alloc(0);
    }
    if (tail.length === 0) tailOffset = offset;
    tail = Buffer.concat([tail, data]);
    if (tail.length > TailBytes) {
      tailOffset += tail.length - TailBytes;
      tail = tail.subarray(tail.length - TailBytes);
    }
    // An empty chunk is a reset marker alone: what follows may start anywhere.
    end = data.length === 0 ? -1 : offset + data.length;
    judge(data.toString('latin1'));
    if (fig.done) finish(0);
  }
};
