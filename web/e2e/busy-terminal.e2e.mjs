// End to end: a 100 MiB cat in one terminal tab while another tab in the same page stays live. Both tabs share
// the page's one client socket, so a busy terminal must cost only its own backlog, never the socket.
// The session's tmux client coalesces what scrolls past, so the wire carries far less than the file; whether the
// relay had to drop the busy terminal's backlog on the way is printed, not asserted (the control plane's own
// socket-level tests force that case).
// Every process started here is ended here, by its PID.
import { closeSync, mkdirSync, openSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, need, Processes, startWorkspace, until } from './harness.mjs';

const tmp = need('MAVO_E2E_TMP');
const shots = need('MAVO_SCREENSHOTS');
const tmuxDir = need('TMUX_TMPDIR');
mkdirSync(shots, { recursive: true });
const processes = new Processes(tmp);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

const FILE_BYTES = 100 * 1024 * 1024;
const LINE_BYTES = 64;
const LINES = FILE_BYTES / LINE_BYTES;
const ECHO_BOUND_MS = 20_000;
const CAT_BOUND_MS = 300_000;
const WHOLE_BOUND_MS = 420_000;

// Numbered fixed-width lines, so the busy terminal's last rows show exactly where the file ends.
const lineText = (n) => `busy line ${String(n).padStart(9, '0')} `.padEnd(LINE_BYTES - 1, '.');
function writeBusyFile(path) {
  const fd = openSync(path, 'w');
  const perChunk = 16_384;
  for (let first = 1; first <= LINES; first += perChunk) {
    const parts = [];
    for (let n = first; n < first + perChunk && n <= LINES; n++) parts.push(lineText(n), '\n');
    writeSync(fd, parts.join(''));
  }
  closeSync(fd);
}

// Counted inside the page: every client socket opened, and the resets and live marks the relay sends when it
// drops one terminal's backlog. A frame's keys come sorted, so a resume's reset starts with its empty data.
function watchSockets() {
  const seen = { opens: 0, resets: 0, lives: 0, chars: 0 };
  window.__mavoSockets = seen;
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      if (!String(args[0]).includes('/v1/ws/client')) return;
      seen.opens++;
      this.addEventListener('message', (e) => {
        if (typeof e.data !== 'string') return;
        seen.chars += e.data.length;
        if (e.data.length > 200) return;
        if (e.data.startsWith('{"data":"","offset":0,')) seen.resets++;
        else if (e.data.includes('"type":"terminal.live"')) seen.lives++;
      });
    }
  };
}

async function screenText(page, sessionId) {
  return page.evaluate((id) => {
    const grid = document.querySelector(`.terminal-grid[data-session-id="${id}"]`);
    const term = grid?.mavoTerminal?.widget;
    if (!term) return null;
    const buffer = term.buffer.active;
    const rows = [];
    for (let y = 0; y < term.rows; y++) rows.push(buffer.getLine(buffer.viewportY + y)?.translateToString(true) ?? '');
    return rows;
  }, sessionId);
}

const isPrompt = (row) => /[$#] ?$/.test(row);
const activeGrid = (page) => page.locator('.tab-pane:not([hidden]) .terminal-grid');

async function typeLine(page, text) {
  await activeGrid(page).click();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

async function openTerminalTab(page) {
  await page.getByRole('button', { name: 'New tab' }).click();
  await page.getByRole('menuitem', { name: 'Terminal', exact: true }).click();
  const grid = activeGrid(page);
  await grid.waitFor({ timeout: 20_000 });
  const sessionId = await grid.getAttribute('data-session-id');
  await until('a prompt', async () => (await screenText(page, sessionId))?.some(isPrompt), 20_000);
  return sessionId;
}

const showTab = (page, index) => page.getByRole('tab').nth(index).click();

// The busy terminal is done once its screen shows the file's last line with a prompt right below it.
async function catFinished(page, sessionId) {
  const rows = (await screenText(page, sessionId)) ?? [];
  const last = rows.findIndex((r) => r === lineText(LINES));
  return last >= 0 && last + 1 < rows.length && isPrompt(rows[last + 1]) ? rows : null;
}

let context;
let failed = false;
const watchdog = setTimeout(() => {
  console.error(`busy-terminal e2e: gave up after ${WHOLE_BOUND_MS / 1000} s`);
  void (async () => {
    await context?.close().catch(() => {});
    await processes.stopAll();
    process.exit(1);
  })();
}, WHOLE_BOUND_MS);
try {
  const ws = await startWorkspace({
    controlPlaneBin: need('MAVO_CONTROL_PLANE'), runnerBin: need('MAVO_RUNNER'), webDist: need('MAVO_WEB_DIST'), tmp, tmuxDir, processes,
  });
  const busyFile = join(ws.home, 'busy.txt');
  writeBusyFile(busyFile);

  context = await launchBrowser(join(tmp, 'chromium'));
  await context.addInitScript(watchSockets);
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  let socketsSeenByBrowser = 0;
  page.on('websocket', (s) => {
    if (s.url().includes('/v1/ws/client')) socketsSeenByBrowser++;
  });

  await page.goto(`${ws.base}/#token=${ws.token}`);
  const cont = page.getByRole('button', { name: 'Continue to the workspace' });
  const rail = page.getByRole('navigation', { name: 'Machines' });
  await cont.or(rail).first().waitFor();
  if (await cont.isVisible()) await cont.click();
  await rail.getByRole('button', { name: /e2e-machine/ }).click();
  await page.getByRole('region', { name: 'Workspace of e2e-machine' }).waitFor();

  // Tabs: 0 the default agent tab, 1 the busy terminal, 2 the live one.
  const busy = await openTerminalTab(page);
  const live = await openTerminalTab(page);
  await showTab(page, 1);
  await typeLine(page, `cat ${busyFile}`);
  const catStart = Date.now();
  await until('the cat to start', async () => (await screenText(page, busy))?.some((r) => r.startsWith('busy line ')), 20_000);
  await showTab(page, 2);

  // While the cat runs, every echo in the other terminal shows within its bound and the socket stays up.
  const latencies = [];
  let echoesDuringCat = 0;
  let finished = null;
  for (let i = 1; !finished; i++) {
    if (Date.now() - catStart > CAT_BOUND_MS) throw new Error(`the cat did not finish within ${CAT_BOUND_MS / 1000} s`);
    const sent = Date.now();
    await typeLine(page, `echo live-${i}-$((${i}*3))`);
    await until(`echo ${i} in the live terminal`, async () => (await screenText(page, live))?.includes(`live-${i}-${i * 3}`), ECHO_BOUND_MS);
    latencies.push(Date.now() - sent);
    if (await page.locator('.reconnecting').count()) throw new Error('the page showed "Reconnecting…" during the cat');
    finished = await catFinished(page, busy);
    if (!finished) echoesDuringCat++;
    if (i === 1) await shot(page, '01-live-terminal-during-cat');
  }
  const catSeconds = (Date.now() - catStart) / 1000;
  if (echoesDuringCat < 1) throw new Error(`only ${echoesDuringCat} echoes ran while the cat ran; the test proves nothing`);

  await showTab(page, 1);
  const tail = await until('the busy terminal to show the end of the file and a prompt', () => catFinished(page, busy), 20_000)
    .catch(async (caught) => {
      throw new Error(`${caught.message}\nscreen:\n${((await screenText(page, busy)) ?? []).join('\n')}`);
    });
  await shot(page, '02-busy-terminal-after-cat');
  // The busy terminal takes input again after its catch-up.
  await typeLine(page, 'echo busy-$((20+22))');
  await until('input in the busy terminal after the cat', async () => (await screenText(page, busy))?.includes('busy-42'));

  const counts = await page.evaluate(() => window.__mavoSockets);
  if (counts.opens !== 1 || socketsSeenByBrowser !== 1) {
    throw new Error(`the client socket was opened ${counts.opens} times (the browser saw ${socketsSeenByBrowser}); expected once`);
  }
  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
  const sorted = [...latencies].sort((a, b) => a - b);
  console.log(`busy-terminal e2e: cat of ${FILE_BYTES / 1024 / 1024} MiB took ${catSeconds.toFixed(1)} s; ` +
    `${echoesDuringCat} echoes during it, latency median ${sorted[Math.floor(sorted.length / 2)]} ms, worst ${sorted.at(-1)} ms; ` +
    `busy terminal reset ${counts.resets} times by the relay, ${counts.lives} live marks; ` +
    `${(counts.chars / 1024 / 1024).toFixed(1)} MiB of frames on one client socket`);
  console.log(`busy terminal's last rows:\n${tail.filter((r) => r !== '').slice(-3).join('\n')}`);
  console.log('busy-terminal e2e: ok');
} catch (caught) {
  failed = true;
  console.error('busy-terminal e2e failed:', caught);
  await context?.pages()[0]?.screenshot({ path: join(shots, 'failure.png') }).catch(() => {});
} finally {
  clearTimeout(watchdog);
  await context?.close().catch(() => {});
  await processes.stopAll();
}
process.exit(failed ? 1 : 0);
