// A client of the control plane's client socket for end-to-end scripts (run with node --experimental-websocket).
// usage: terminal-client.mjs URL TOKEN SESSION MODE [ARG]
//   type TEXT EXPECT  attach, wait for the replay to end, type TEXT, succeed once EXPECT shows up in the output
//   replay EXPECT     attach and succeed when the replay (everything before "terminal.live") contains EXPECT
//   event SUMMARY     succeed once an event of the session with that summary arrives
const [url, token, sessionId, mode, arg, arg2] = process.argv.slice(2);
const ws = new WebSocket(url.replace(/^http/, 'ws') + '/v1/ws/client');
const limit = setTimeout(() => fail(`timed out in mode ${mode}; output so far: ${JSON.stringify(output.slice(-400))}`), 40000);
let output = '';
let live = false;

function fail(message) {
  console.error(message);
  process.exit(1);
}
function done() {
  clearTimeout(limit);
  ws.close();
  process.exit(0);
}
const send = (frame) => ws.send(JSON.stringify(frame));

ws.onopen = () => send({ type: 'authenticate', token });
ws.onerror = (e) => fail(`socket error: ${e.message ?? e}`);
ws.onmessage = (msg) => {
  const frame = JSON.parse(msg.data);
  if (frame.type === 'authenticated') {
    if (mode === 'event') console.log('ready');
    else send({ type: 'terminal.attach', sessionId });
    return;
  }
  if (frame.sessionId !== sessionId && frame.event?.sessionId !== sessionId) return;
  if (frame.type === 'terminal.data') {
    output += Buffer.from(frame.data, 'base64').toString('latin1');
    if (live && mode === 'type' && output.includes(arg2)) done();
  } else if (frame.type === 'terminal.live') {
    live = true;
    if (mode === 'replay') output.includes(arg) ? done() : fail(`replay lacks ${arg}: ${JSON.stringify(output.slice(-400))}`);
    if (mode === 'type') {
      output = '';
      send({ type: 'terminal.input', sessionId, data: Buffer.from(arg + '\r').toString('base64') });
    }
  } else if (frame.type === 'event' && mode === 'event' && frame.event.summary === arg) {
    done();
  }
};
