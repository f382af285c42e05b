// Load generator for the control plane's runner socket: many idle runners that only say hello and
// heart-beat, then one runner sending events as fast as the acknowledgements come back. Loopback only,
// bounded in count and time. Reads the control plane's memory and CPU time from /proc itself.
// usage: runner-sockets.mjs PORT CP_PID RUNNERS_FILE SESSION_ID PHASE_SECONDS
//   RUNNERS_FILE: one "runnerId credential" per line; every line but the last opens one socket; the last
//   runner sends the events.
// Prints @bench lines (see bench/run).
import net from 'node:net';
import crypto from 'node:crypto';
import fs from 'node:fs';

const [port, cpPid, runnersFile, sessionId, phaseArg] = process.argv.slice(2);
const phaseSeconds = Number(phaseArg);
const runners = fs
  .readFileSync(runnersFile, 'utf8')
  .trim()
  .split('\n')
  .map((l) => l.split(' '));
const eventRunner = runners.pop();
// Each source address has its own ephemeral ports, so tens of thousands of sockets never run out.
const SOURCES = ['127.0.0.1', '127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5', '127.0.0.6', '127.0.0.7', '127.0.0.8'];
const CONNECTING_AT_ONCE = 200;
const HEARTBEAT_EVERY_MS = 10_000; // the runner's real rate
const deadline = Date.now() + 15 * 60_000; // the whole run, whatever happens
setTimeout(() => {
  console.error('runner-sockets: gave up after 15 minutes');
  process.exit(1);
}, deadline - Date.now()).unref();

const TICK = 100; // clock ticks per second on Linux
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${cpPid}/status`, 'utf8'))[1]) / 1024;
const cpuSeconds = () => {
  const f = fs.readFileSync(`/proc/${cpPid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / TICK; // utime, stime
};
const line = (o) => console.log('@bench ' + JSON.stringify(o));

// One client-side WebSocket frame (masked, as a client must).
function frame(opcode, payload) {
  const body = Buffer.from(payload);
  const mask = crypto.randomBytes(4);
  let head;
  if (body.length < 126) head = Buffer.from([0x80 | opcode, 0x80 | body.length]);
  else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 0x80 | 126;
    head.writeUInt16BE(body.length, 2);
  } else throw new Error('frame too large for this generator');
  for (let i = 0; i < body.length; i++) body[i] ^= mask[i & 3];
  return Buffer.concat([head, mask, body]);
}

const envelope = (runnerId, type, payload, extra = {}) =>
  JSON.stringify({
    protocolVersion: '1.0',
    id: crypto.randomUUID(),
    type,
    timestamp: new Date().toISOString(),
    runnerId,
    ...extra,
    payload,
  });

// Opens one runner socket; resolves once the upgrade is answered. `onText` gets every text frame.
function open(index, [runnerId, credential], onText = () => {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port: Number(port), localAddress: SOURCES[index % SOURCES.length] });
    s.setNoDelay(true);
    let upgraded = false;
    let buf = Buffer.alloc(0);
    const timer = setTimeout(() => {
      s.destroy();
      reject(new Error(`socket ${index}: no upgrade within 30 s`));
    }, 30_000);
    s.on('connect', () =>
      s.write(
        `GET /v1/ws/runner HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n` +
          `Authorization: Runner ${runnerId}:${credential}\r\n\r\n`,
      ),
    );
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const status = buf.subarray(0, buf.indexOf('\r\n')).toString();
        if (!status.includes(' 101 ')) {
          clearTimeout(timer);
          s.destroy();
          reject(new Error(`socket ${index}: ${status}`));
          return;
        }
        upgraded = true;
        buf = buf.subarray(end + 4);
        clearTimeout(timer);
        s.write(frame(1, envelope(runnerId, 'runner.hello', { version: '0.1.0', os: 'linux', architecture: 'amd64' })));
        resolve(s);
      }
      // Server frames are unmasked; answer pings, hand text on, stop at a close.
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          at = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          at = 10;
        }
        if (buf.length < at + len) return;
        const opcode = buf[0] & 0x0f;
        const payload = buf.subarray(at, at + len);
        buf = buf.subarray(at + len);
        if (opcode === 9) s.write(frame(10, payload));
        else if (opcode === 1) onText(payload.toString());
        else if (opcode === 8) s.end();
      }
    });
    s.on('error', (e) => {
      clearTimeout(timer);
      if (!upgraded) reject(new Error(`socket ${index}: ${e.message}`));
    });
  });
}

// Every runner heart-beats at the real rate from its hello on, as the daemon does: the server closes a
// runner silent for 75 s, and opening thousands takes a while. `silent` holds them all for a phase.
let silent = false;
let beats = 0;
function heartBeat(s, runnerId) {
  const send = () => {
    if (silent || s.destroyed) return;
    beats++;
    s.write(frame(1, envelope(runnerId, 'runner.heartbeat', { timestamp: new Date().toISOString(), sessions: 0 })));
  };
  // The first beat at a random point of the period, so the beats spread evenly.
  setTimeout(() => {
    send();
    setInterval(send, HEARTBEAT_EVERY_MS).unref();
  }, Math.random() * HEARTBEAT_EVERY_MS).unref();
}

async function idleSockets() {
  const baseRss = rssMiB();
  const sockets = [];
  let closed = 0;
  const t0 = Date.now();
  const cpu0 = cpuSeconds();
  for (let i = 0; i < runners.length; i += CONNECTING_AT_ONCE) {
    const batch = runners.slice(i, i + CONNECTING_AT_ONCE).map((r, j) => open(i + j, r));
    const opened = await Promise.all(batch);
    opened.forEach((s, j) => {
      s.on('close', () => closed++);
      heartBeat(s, runners[i + j][0]);
      sockets.push(s);
    });
  }
  const openSeconds = (Date.now() - t0) / 1000;
  const n = sockets.length;
  const cpuPerRunner = ((cpuSeconds() - cpu0) * 1000) / n;
  console.log(`${n} runner sockets open in ${openSeconds.toFixed(1)} s (${((openSeconds * 1000) / n).toFixed(2)} ms each); ` +
    `control plane CPU ${cpuPerRunner.toFixed(2)} ms per runner accepted`);
  line({ figure: `time to accept ${n} runners (upgrade and hello)`, ours: +openSeconds.toFixed(1), unit: 's',
    baselineName: null, baseline: null, target: null,
    note: `${CONNECTING_AT_ONCE} connecting at once; control plane CPU ${cpuPerRunner.toFixed(2)} ms each` });
  await sleep(3000);
  const rss = rssMiB();
  console.log(`control plane resident: ${baseRss.toFixed(1)} MiB with none, ${rss.toFixed(1)} MiB with ${n}`);
  line({ figure: `control plane memory, ${n} idle runner sockets`, ours: +rss.toFixed(1), unit: 'MiB',
    baselineName: 'no sockets', baseline: +baseRss.toFixed(1), target: '<= 200',
    ...(closed ? { note: `${closed} sockets closed by the server` } : {}) });
  line({ figure: 'control plane memory per idle runner socket', ours: +(((rss - baseRss) * 1024) / n).toFixed(1),
    unit: 'KiB', baselineName: null, baseline: null, target: null });

  // CPU with the sockets open and silent (shorter than the server's 75 s silence limit), then with every
  // runner heart-beating at its real rate.
  silent = true;
  let c0 = cpuSeconds();
  await sleep(phaseSeconds * 1000);
  const quiet = ((cpuSeconds() - c0) / phaseSeconds) * 100;
  silent = false;
  const b0 = beats;
  c0 = cpuSeconds();
  await sleep(phaseSeconds * 1000);
  const busy = ((cpuSeconds() - c0) / phaseSeconds) * 100;
  const rate = (beats - b0) / phaseSeconds;
  console.log(`control plane CPU: ${quiet.toFixed(2)} % silent, ${busy.toFixed(2)} % with ${rate.toFixed(0)} heartbeats/s; ${closed} sockets closed in all`);
  line({ figure: `control plane CPU, ${n} runners heart-beating every 10 s`, ours: +busy.toFixed(2), unit: '% of a core',
    baselineName: 'the same sockets silent', baseline: +quiet.toFixed(2), target: '< 10',
    ...(closed ? { note: `${closed} sockets closed by the server` } : {}) });
  return { sockets };
}

// One runner, one session: keeps a window of events in flight and counts the acknowledgements.
async function eventsPerSecond(seconds) {
  const WINDOW = 64;
  let acked = 0;
  let sent = 0;
  let s;
  const send = () => {
    sent++;
    s.write(frame(1, envelope(eventRunner[0], 'event', {
      id: crypto.randomUUID(), timestamp: new Date().toISOString(), type: 'agent.output', source: 'bench',
      summary: `event ${sent}`, sequence: sent, sessionId,
    }, { sessionId, sequence: sent })));
  };
  let measuring = false;
  let counted = 0;
  s = await open(0, eventRunner, (text) => {
    const m = JSON.parse(text);
    if (m.type !== 'event.ack' || m.sessionId !== sessionId) return;
    const upTo = Number(m.payload?.sequence ?? 0);
    if (upTo <= acked) return;
    if (measuring) counted += upTo - acked;
    acked = upTo;
    while (sent - acked < WINDOW) send();
  });
  await sleep(500);
  while (sent < WINDOW) send();
  await sleep(1000); // warm-up
  const c0 = cpuSeconds();
  measuring = true;
  await sleep(seconds * 1000);
  measuring = false;
  const cpu = ((cpuSeconds() - c0) / seconds) * 100;
  const rate = counted / seconds;
  console.log(`events acknowledged: ${rate.toFixed(0)}/s with ${WINDOW} in flight; control plane CPU ${cpu.toFixed(1)} %`);
  line({ figure: 'events per second sustained with acknowledgements (one runner)', ours: Math.round(rate), unit: 'events/s',
    baselineName: null, baseline: null, target: null, note: `control plane at ${cpu.toFixed(0)} % of a core` });
  s.destroy();
}

try {
  if (runners.length > 0) {
    const { sockets } = await idleSockets();
    await eventsPerSecond(phaseSeconds);
    for (const s of sockets) s.destroy();
  } else {
    await eventsPerSecond(phaseSeconds);
  }
  process.exit(0);
} catch (e) {
  console.error(`runner-sockets: ${e.message}`);
  process.exit(1);
}
