// Attaches one client socket to each given session and counts the terminal bytes that arrive, so the
// daemon streams as it does for people watching. Runs until SECONDS pass, then prints the byte count.
// usage: node --experimental-websocket attach.mjs URL TOKEN SECONDS SESSION...
const [url, token, seconds, ...sessions] = process.argv.slice(2);
let bytes = 0;
const ws = new WebSocket(url.replace(/^http/, 'ws') + '/v1/ws/client');
ws.onopen = () => ws.send(JSON.stringify({ type: 'authenticate', token }));
ws.onmessage = (m) => {
  const f = JSON.parse(m.data);
  if (f.type === 'authenticated') for (const sessionId of sessions) ws.send(JSON.stringify({ type: 'terminal.attach', sessionId }));
  else if (f.type === 'terminal.data') bytes += Buffer.byteLength(f.data, 'base64');
};
ws.onerror = (e) => {
  console.error('attach: socket error', e.message ?? e);
  process.exit(1);
};
setTimeout(() => {
  console.log(`attach: ${(bytes / 1024 / 1024).toFixed(1)} MiB of terminal output reached the client`);
  process.exit(0);
}, Number(seconds) * 1000);
