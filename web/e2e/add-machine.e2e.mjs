// End to end: adding machines by pasting ssh commands, in headless Chromium against the real control plane,
// loopback sshds with throwaway accounts and the real runner install. Every process started here is ended
// here by its PID; the accounts' own processes are ended by the wrapper script.
import { readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { hostname } from 'node:os';
import { launchBrowser, need, Processes, startControlPlane, until } from './harness.mjs';

const tmp = need('MAVO_E2E_TMP');
const shots = need('MAVO_SCREENSHOTS');
const closedPort = Number(need('MAVO_CLOSED_PORT'));
const [a, b, c] = need('MAVO_SSHD_DIRS').split(' ').map((dir) => ({
  dir,
  port: Number(readFileSync(join(dir, 'port'), 'utf8').trim()),
  user: readFileSync(join(dir, 'user'), 'utf8').trim(),
  key: join(dir, 'client_ed25519'),
  stranger: join(dir, 'stranger_ed25519'),
}));
mkdirSync(shots, { recursive: true });
const processes = new Processes(tmp);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });
const command = (m, host = '127.0.0.1', key = m.key) => `ssh -p ${m.port} ${m.user}@${host} -i ${key}`;

// The text xterm.js shows, row by row, trailing blanks trimmed.
async function screenRows(page, sessionId) {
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

let context;
let page;
let failed = false;
try {
  mkdirSync(join(tmp, 'control-plane-home'), { recursive: true });
  const cp = await startControlPlane({
    controlPlaneBin: need('MAVO_CONTROL_PLANE'), webDist: need('MAVO_WEB_DIST'), tmp, processes,
    env: { RUNNER_ARTIFACT_DIR: need('RUNNER_ARTIFACT_DIR'), HOME: join(tmp, 'control-plane-home') },
  });
  context = await launchBrowser(join(tmp, 'chromium'));
  page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));

  await page.goto(`${cp.base}/#token=${cp.token}`);
  const rail = page.getByRole('navigation', { name: 'Machines' });
  await rail.getByRole('button', { name: /Add a machine/ }).click();
  const dialog = page.getByRole('dialog', { name: 'Add a machine' });
  const field = dialog.getByRole('textbox', { name: 'ssh command' });
  await field.waitFor();
  await shot(page, '01-form-empty');

  // A port the parser cannot use is named, never quietly replaced by 22.
  await field.fill(`ssh -p 70000 ${a.user}@127.0.0.1`);
  await dialog.getByRole('button', { name: 'Connect' }).click();
  await dialog.getByText('The port in that command is not between 1 and 65535.').waitFor();
  await shot(page, '02-form-port-error');

  // A key the machine does not accept: host key first, then the denied step with a key to install.
  await field.fill(command(a, '127.0.0.1', a.stranger));
  await dialog.getByText('Host recognized · key stranger_ed25519').waitFor();
  await shot(page, '03-form-recognized');
  await field.press('Enter');
  await dialog.getByRole('heading', { name: "Check the machine's key" }).waitFor({ timeout: 30_000 });
  const fingerprint = await dialog.locator('code.fingerprint').textContent();
  if (!fingerprint?.startsWith('SHA256:')) throw new Error(`fingerprint shown: ${fingerprint}`);
  await shot(page, '04-fingerprint-unknown');
  await dialog.getByRole('button', { name: 'Trust' }).click();
  await dialog.getByRole('heading', { name: 'Key not authorized' }).waitFor({ timeout: 90_000 });
  await dialog.getByText('Add the public half of stranger_ed25519').waitFor();
  await shot(page, '05-denied');

  // The right key: the host key is now known, so straight to the probe and the setup step.
  await dialog.getByRole('button', { name: 'Edit the command' }).click();
  await field.fill(command(a));
  await field.press('Enter');
  await dialog.getByText(`Signing in to 127.0.0.1…`).waitFor();
  await shot(page, '06-probing');
  await dialog.getByRole('heading', { name: 'Mavo is in' }).waitFor({ timeout: 90_000 });
  const name = dialog.getByRole('textbox', { name: 'Call it' });
  const suggested = await name.inputValue();
  const expected = hostname().toLowerCase().replace(/[^a-z0-9_.-]+/g, '-').replace(/^[-.]+|[-.]+$/g, '');
  if (suggested !== expected) throw new Error(`suggested alias ${suggested}, expected ${expected}`);
  await dialog.getByText(/tmux \d|tmux not found/).waitFor();
  await shot(page, '07-setup');
  await name.fill('loop box');
  if ((await name.inputValue()) !== 'loopbox') throw new Error('spaces are removed from the name as typed');
  await name.fill('loopback-box');
  await dialog.getByRole('button', { name: 'Add machine' }).click();
  await dialog.getByText(/Installing the session keeper on loopback-box…|Adding loopback-box…/).waitFor();
  await shot(page, '08-installing');

  // Added: the dialog closes, the machine opens, its runner is connected and a Terminal tab works on it.
  await page.getByRole('region', { name: 'Workspace of loopback-box' }).waitFor({ timeout: 180_000 });
  if (await dialog.isVisible()) throw new Error('the dialog stayed open after the machine was added');
  const { hosts } = await cp.api('GET', '/v1/hosts');
  const added = hosts.find((h) => h.alias === 'loopback-box');
  if (!added || added.port !== a.port || added.user !== a.user) throw new Error(`host recorded as ${JSON.stringify(added)}`);
  await until('the new runner connected', async () =>
    (await cp.api('GET', '/v1/runners')).runners.some((r) => r.hostId === added.id && r.status === 'connected'), 30_000);
  // The toolchain scan reaches the machine by its name, through the entry that carries the control plane's key.
  const scan = await cp.api('GET', '/v1/toolchain/loopback-box?refresh=1');
  if (!Array.isArray(scan.scan?.tools)) throw new Error(`toolchain scan: ${JSON.stringify(scan)}`);

  await page.getByRole('button', { name: 'New tab' }).click();
  await page.getByRole('menuitem', { name: 'Terminal', exact: true }).click();
  const grid = page.locator('.tab-pane:not([hidden]) .terminal-grid');
  await grid.waitFor({ timeout: 30_000 });
  const sessionId = await grid.getAttribute('data-session-id');
  await until('a prompt', async () => (await screenRows(page, sessionId))?.some((r) => /[$#] ?$/.test(r)), 30_000);
  const word = `hi-${Math.floor(Math.random() * 1e6)}`;
  await grid.click();
  await page.keyboard.type(`echo ${word}`);
  await page.keyboard.press('Enter');
  await until('the echo', async () => (await screenRows(page, sessionId)).some((r) => r === word), 20_000);
  await rail.getByRole('button', { name: /loopback-box/ }).getByRole('img', { name: 'Running' }).waitFor({ timeout: 30_000 });
  await shot(page, '09-new-machine-terminal');

  // A paste of three: two machines that answer, one closed port.
  await rail.getByRole('button', { name: /Add a machine/ }).click();
  await field.fill([`$ ${command(b)}`, `$ ${command(c)}`, `$ ssh -p ${closedPort} ${a.user}@127.0.0.1 -i ${a.key}`].join('\n'));
  await dialog.getByText('3 hosts recognized').waitFor();
  await shot(page, '10-batch-recognized');
  await dialog.getByRole('button', { name: 'Add 3 machines' }).click();
  await dialog.getByRole('heading', { name: '3 machines' }).waitFor();
  const rows = dialog.locator('.batch-row');
  await until('two rows waiting on their host keys', async () =>
    (await dialog.locator('.batch-row[data-status="confirming"]').count()) === 2, 30_000);
  await until('the closed port failed', async () =>
    (await dialog.locator('.batch-row[data-status="failed"]').count()) === 1, 30_000);
  await shot(page, '11-batch-confirming');
  await dialog.getByRole('button', { name: 'Trust', exact: true }).last().click();
  await until('every row final', async () => {
    const kinds = await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-status')));
    return kinds.every((k) => ['ready', 'exists', 'partial', 'failed'].includes(k));
  }, 240_000);
  const kinds = await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-status')));
  if (kinds.filter((k) => k === 'ready').length !== 2 || kinds.filter((k) => k === 'failed').length !== 1)
    throw new Error(`batch ended with ${kinds.join(', ')}`);
  const failedRow = dialog.locator('.batch-row[data-status="failed"]');
  const message = (await failedRow.locator('.error-line').textContent()) ?? '';
  if (!(await failedRow.textContent())?.includes(`:${closedPort}`) || message.trim() === '')
    throw new Error(`failed row: ${await failedRow.textContent()}`);
  await failedRow.getByRole('button', { name: 'Retry' }).waitFor();
  await shot(page, '12-batch-done');
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached' });
  await until('three added machines with connected runners', async () => {
    const [{ hosts: all }, { runners }] = await Promise.all([cp.api('GET', '/v1/hosts'), cp.api('GET', '/v1/runners')]);
    return all.length === 3 && all.every((h) => runners.some((r) => r.hostId === h.id && r.status === 'connected'));
  }, 30_000);
  // Done opens the first machine the paste added, and the rail lists all three.
  const firstAdded = (await cp.api('GET', '/v1/hosts')).hosts.find((h) => h.port === b.port);
  await page.getByRole('region', { name: `Workspace of ${firstAdded.alias}` }).waitFor({ timeout: 30_000 });
  await until('three machines in the rail', async () => (await rail.locator('.machine').count()) === 3, 30_000);
  await shot(page, '13-rail-after-batch');
  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
  console.log('add-machine e2e: ok');
} catch (caught) {
  failed = true;
  console.error(caught);
  if (page) await shot(page, 'failure').catch(() => {});
} finally {
  if (context) await context.close().catch(() => {});
  await processes.stopAll();
}
process.exit(failed ? 1 : 0);
