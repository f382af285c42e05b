// End to end: a machine's workspace in headless Chromium against the real control plane and runner daemon.
// Every process started here is ended here, by its PID.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  freePort, launchBrowser, need, openMachine as openMachineAt, Processes, sleep, startWorkspace, until,
} from './harness.mjs';

const tmp = need('MAVO_E2E_TMP');
const shots = need('MAVO_SCREENSHOTS');
const tmuxDir = need('TMUX_TMPDIR');
mkdirSync(shots, { recursive: true });
const processes = new Processes(tmp);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

// The text xterm.js shows, row by row, trailing blanks trimmed.
async function screenText(page, sessionId) {
  return page.evaluate((id) => {
    const grid = document.querySelector(`.terminal-grid[data-session-id="${id}"]`);
    const term = grid?.mavoTerminal?.widget;
    if (!term) return null;
    const buffer = term.buffer.active;
    const rows = [];
    for (let y = 0; y < term.rows; y++) rows.push(buffer.getLine(buffer.viewportY + y)?.translateToString(true) ?? '');
    return { rows, cols: term.cols, size: term.rows };
  }, sessionId);
}

const activeGrid = (page) => page.locator('.tab-pane:not([hidden]) .terminal-grid');

const openMachine = (page, base, token) => openMachineAt(page, base, token, 'e2e-machine');

// A reload keeps the token for the tab but starts at the machines home.
async function reloadMachine(page) {
  await page.reload();
  await page.getByRole('navigation', { name: 'Machines' }).getByRole('button', { name: /e2e-machine/ }).click();
  await page.getByRole('region', { name: 'Workspace of e2e-machine' }).waitFor();
}

async function typeLine(page, text) {
  await activeGrid(page).click();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

let contexts = [];
let failed = false;
try {
  const ws = await startWorkspace({
    controlPlaneBin: need('MAVO_CONTROL_PLANE'), runnerBin: need('MAVO_RUNNER'), webDist: need('MAVO_WEB_DIST'), tmp, tmuxDir, processes,
  });
  const context = await launchBrowser(join(tmp, 'chromium-a'));
  contexts.push(context);
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));

  // Opening the machine: one default agent tab whose tool check this control plane cannot make.
  await openMachine(page, ws.base, ws.token);
  await page.getByText('Checking e2e-machine…').or(page.getByText("Couldn't check the tools on e2e-machine")).first().waitFor();
  await shot(page, '01-workspace-default-agent-tab');

  // A Terminal tab from the new-tab menu starts a login shell; typing shows its output.
  await page.getByRole('button', { name: 'New tab' }).click();
  await page.getByRole('menu').waitFor();
  await shot(page, '02-new-tab-menu');
  await page.getByRole('menuitem', { name: 'Terminal', exact: true }).click();
  const grid = activeGrid(page);
  await grid.waitFor({ timeout: 20_000 });
  const sessionId = await grid.getAttribute('data-session-id');
  await until('a prompt', async () => (await screenText(page, sessionId))?.rows.some((r) => /[$#] ?$/.test(r)), 20_000);
  await typeLine(page, 'echo mavo-$((6*7))');
  await until('the echo', async () => (await screenText(page, sessionId)).rows.some((r) => r === 'mavo-42'));
  await shot(page, '03-terminal-tab-echo');
  const tabCount = await page.getByRole('tab').count();
  if (tabCount !== 2) throw new Error(`expected two tabs, saw ${tabCount}`);

  // A reload re-attaches the same session, with its replay.
  await reloadMachine(page);
  await page.locator(`.terminal-grid[data-session-id="${sessionId}"]`).waitFor();
  await until('the replayed echo', async () => (await screenText(page, sessionId))?.rows.some((r) => r === 'mavo-42'));
  await typeLine(page, 'echo again-$((2+3))');
  await until('input after the reload', async () => (await screenText(page, sessionId)).rows.some((r) => r === 'again-5'));
  await shot(page, '04-terminal-after-reload');

  // A second window sees the same session under "Running on this machine" and shows the same screen.
  const other = await launchBrowser(join(tmp, 'chromium-b'));
  contexts.push(other);
  const page2 = other.pages()[0] ?? (await other.newPage());
  await openMachine(page2, ws.base, ws.token);
  await page2.getByRole('button', { name: 'New tab' }).click();
  await page2.getByText('Running on this machine').waitFor();
  await shot(page2, '05-second-window-running-sessions');
  await page2.getByRole('menuitem', { name: /Terminal on e2e-machine/ }).click();
  await page2.locator(`.terminal-grid[data-session-id="${sessionId}"]`).waitFor();
  await until('the same session in the second window', async () =>
    (await screenText(page2, sessionId))?.rows.some((r) => r === 'again-5'));
  await other.close();
  contexts = contexts.filter((c) => c !== other);

  // A web server in the terminal shows up as a port chip; clicking forwards it and opens the loopback page.
  const served = join(ws.home, 'served');
  mkdirSync(served, { recursive: true });
  writeFileSync(join(served, 'index.html'), '<h1>served through mavo</h1>');
  const port = await freePort();
  await typeLine(page, `cd ${served} && /usr/bin/python3 -m http.server ${port} --bind 127.0.0.1`);
  const chip = page.locator(`.port-chip[data-port="${port}"]`);
  await chip.waitFor({ timeout: 40_000 });
  await shot(page, '06-port-chip');
  const opened = context.waitForEvent('page', { timeout: 20_000 });
  await chip.getByRole('button', { name: `Forward port ${port} from this machine` }).click();
  const popup = await opened;
  await page.locator(`.port-chip.forwarded[data-port="${port}"]`).waitFor();
  const forwards = (await ws.api('GET', `/v1/hosts/${ws.host.id}/forwards`)).forwards;
  const forward = forwards.find((f) => f.remotePort === port);
  if (!forward) throw new Error(`no forward for ${port}: ${JSON.stringify(forwards)}`);
  const body = await (await fetch(`http://127.0.0.1:${forward.localPort}/`)).text();
  if (!body.includes('served through mavo')) throw new Error(`forwarded port served ${body}`);
  await until('the opened page', async () => popup.url().startsWith(`http://127.0.0.1:${forward.localPort}/`), 10_000);
  await popup.close();
  await shot(page, '07-port-forwarded');
  await page.getByRole('button', { name: `Stop forwarding port ${port}` }).click();
  await page.locator(`.port-chip.forwarded[data-port="${port}"]`).waitFor({ state: 'detached' });
  await activeGrid(page).click();
  await page.keyboard.press('Control+C');

  // A full-screen program in the tmux-backed session: after a reload xterm.js shows what tmux shows.
  writeFileSync(join(ws.home, 'notes.txt'), Array.from({ length: 60 }, (_, i) => `line ${i + 1} of the notes`).join('\n'));
  await typeLine(page, 'cd && vim -u NONE -N notes.txt');
  const tmuxName = `mavo-${sessionId.replace(/^session_/, '').slice(0, 8)}`;
  const tmux = (...args) => execFileSync('tmux', ['-L', 'mavo', ...args], { env: { ...process.env, TMUX_TMPDIR: tmuxDir } }).toString();
  let seen = null;
  await until('vim', async () => (seen = await screenText(page, sessionId)).rows.some((r) => r.includes('"notes.txt"')))
    .catch((caught) => {
      const sizes = tmux('list-clients', '-t', tmuxName, '-F', '#{client_width}x#{client_height}').trim();
      throw new Error(`${caught.message}\nxterm ${seen?.cols}x${seen?.size}, tmux client ${sizes}:\n${seen?.rows.join('\n')}`);
    });
  await reloadMachine(page);
  await page.locator(`.terminal-grid[data-session-id="${sessionId}"]`).waitFor();
  let last = { xterm: [], tmux: [] };
  await until('xterm.js to show what tmux shows', async () => {
    const screen = await screenText(page, sessionId);
    const pane = tmux('capture-pane', '-p', '-t', tmuxName)
      .split('\n')
      .map((l) => l.replace(/\s+$/, ''));
    const xterm = screen.rows.map((l) => l.replace(/\s+$/, ''));
    last = { xterm, tmux: pane };
    // tmux's own status line is the grid's last row; the pane is everything above it.
    return pane.slice(0, xterm.length - 1).join('\n') === xterm.slice(0, pane.length).slice(0, xterm.length - 1).join('\n') &&
      xterm.some((l) => l.startsWith('line 1 of the notes'));
  }, 20_000).catch((caught) => {
    throw new Error(`${caught.message}\nxterm:\n${last.xterm.join('\n')}\ntmux:\n${last.tmux.join('\n')}`);
  });
  await shot(page, '08-vim-after-reload');
  await typeLine(page, ':q!');
  await sleep(300);

  // Closing asks first; declining keeps the tab and the session, agreeing terminates it.
  const close = page.getByRole('button', { name: 'Close Terminal tab' });
  let question = '';
  page.once('dialog', (d) => {
    question = d.message();
    void d.dismiss();
  });
  await close.click();
  if (!question.startsWith('Close this tab and stop this terminal session?')) throw new Error(`asked: ${question}`);
  if ((await page.getByRole('tab').count()) !== 2) throw new Error('declining closed the tab');
  page.once('dialog', (d) => void d.accept());
  await close.click();
  await until('the session to stop', async () => {
    const s = (await ws.api('GET', '/v1/sessions')).sessions.find((x) => x.id === sessionId);
    return s && ['stopped', 'completed', 'failed'].includes(s.status);
  });
  if ((await page.getByRole('tab').count()) !== 1) throw new Error('the closed tab stayed');
  await shot(page, '09-after-closing-terminal');

  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
  console.log('workspace e2e: ok');
} catch (caught) {
  failed = true;
  console.error('workspace e2e failed:', caught);
  for (const c of contexts) await c.pages()[0]?.screenshot({ path: join(shots, 'failure.png') }).catch(() => {});
} finally {
  for (const c of contexts) await c.close().catch(() => {});
  await processes.stopAll();
}
process.exit(failed ? 1 : 0);
