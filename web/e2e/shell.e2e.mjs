// End to end: the real control plane serves the interface, a real runner registers this machine, and
// headless Chromium (Debian's) drives the page. Every process started here is ended here, by its PID.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { Processes, freePort, need, until } from './harness.mjs';

const controlPlaneBin = need('MAVO_CONTROL_PLANE');
const runnerBin = need('MAVO_RUNNER');
const webDist = need('MAVO_WEB_DIST');
const tmp = need('MAVO_E2E_TMP');
const shots = need('MAVO_SCREENSHOTS');
const tmuxDir = need('TMUX_TMPDIR');
// Without a runner daemon in the tree the page is still checked against the control plane alone.
const withRunner = process.env.MAVO_WITH_RUNNER !== '0';

const home = join(tmp, 'home');
const cpData = join(tmp, 'control-plane');
const runnerData = join(home, '.persistent-agent');
const stopFile = join(tmp, 'stop-agent');
mkdirSync(home, { recursive: true });
mkdirSync(shots, { recursive: true });

const processes = new Processes(tmp);
const start = (...args) => processes.start(...args);
const stop = (child, signal) => processes.stop(child, signal);

const port = await freePort();
const token = randomBytes(24).toString('hex');
const base = `http://127.0.0.1:${port}`;
const runnerEnv = { HOME: home, MAVO_TEST_HOME: home, TMUX_TMPDIR: tmuxDir };

async function api(method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : {};
}

function startControlPlane() {
  return start('control-plane', controlPlaneBin, [], {
    CONTROL_PLANE_DATA_DIR: cpData,
    CONTROL_PLANE_HOST: '127.0.0.1',
    CONTROL_PLANE_PORT: String(port),
    CONTROL_PLANE_TOKEN: token,
    CONTROL_PLANE_WEB_DIR: webDist,
  });
}
const controlPlaneUp = () => until('the control plane', async () => (await api('GET', '/v1/diagnostics')) && true);

let context;
let failed = false;
try {
  let controlPlane = startControlPlane();
  await controlPlaneUp();

  const host = await api('POST', '/v1/hosts', {
    alias: 'e2e-machine', hostname: '127.0.0.1', user: null, port: 22, metadata: { homeDirectory: home },
  });
  let runner;
  if (withRunner) {
    const { registrationToken } = await api('POST', '/v1/runners/registration-tokens', { hostId: host.id });
    execFileSync(runnerBin, ['register', '--control-url', base, '--registration-token', registrationToken, '--data-dir', runnerData], {
      env: { ...process.env, ...runnerEnv },
      stdio: 'inherit',
    });
    start('runner', runnerBin, ['daemon', '--config', join(runnerData, 'config.json')], runnerEnv);
    runner = await until('a connected runner', async () =>
      (await api('GET', '/v1/runners')).runners.find((r) => r.hostId === host.id && r.status === 'connected'),
    );
  }

  context = await chromium.launchPersistentContext(join(tmp, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // First-run setup has its own test.
  await context.addInitScript(() => localStorage.setItem('mavo.onboardingComplete', 'v1'));
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  let hostLoads = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/v1/hosts') hostLoads += 1;
  });

  // The token travels in the fragment, is adopted and leaves the address bar.
  await page.goto(`${base}/#token=${token}`);
  const cont = page.getByRole('button', { name: 'Continue to the workspace' });
  const rail = page.getByRole('navigation', { name: 'Machines' });
  await cont.or(rail).first().waitFor();
  if (await cont.isVisible()) await cont.click();
  await rail.waitFor();
  if (new URL(page.url()).hash.includes('token')) throw new Error(`token left in the address: ${page.url()}`);

  const row = rail.getByRole('region', { name: withRunner ? 'Running' : 'Not running' }).getByRole('button', { name: /e2e-machine/ });
  await row.waitFor();
  await row.getByRole('img', { name: withRunner ? 'Running' : 'Not running' }).waitFor();
  if (withRunner) await rail.getByText('Idle').waitFor();
  await page.screenshot({ path: join(shots, 'rail.png') });

  if (withRunner) {
    // A session whose agent exits when told to.
    const session = await api('POST', '/v1/sessions', {
      runnerId: runner.id, hostId: host.id, adapter: 'shell', cwd: home, name: 'e2e-shell', permissionPreset: 'default',
      tmux: true, command: 'sh', args: ['-c', `while [ ! -e '${stopFile}' ]; do sleep 0.2; done`], env: {},
    });
    await row.click();
    // The session has no tab yet: the new-tab menu lists it, and picking it opens it in a terminal tab.
    await page.getByRole('button', { name: 'New tab' }).click();
    await page.getByRole('menuitem', { name: /e2e-shell/ }).click();
    await page.locator(`.terminal-grid[data-session-id="${session.id}"]`).waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Stop e2e-shell' }).waitFor({ timeout: 20_000 });
    await page.screenshot({ path: join(shots, 'workspace-running.png') });
    writeFileSync(stopFile, '');
    const paneStatus = page.locator('.tab-pane:not([hidden]) [data-testid="pane-status"]');
    await paneStatus.filter({ hasText: /completed|failed|stopped/ }).waitFor({ timeout: 20_000 });
    const ended = await paneStatus.textContent();
    if (!ended.includes('completed')) throw new Error(`session ended as ${ended}, wanted completed`);
    await page.screenshot({ path: join(shots, 'workspace-ended.png') });
  } else {
    await row.click();
    await page.getByRole('region', { name: 'Workspace of e2e-machine' }).waitFor();
    await page.screenshot({ path: join(shots, 'workspace.png') });
  }

  // A restart of the control plane: the rail says so, and the fleet reloads once the socket is back.
  await rail.getByRole('button', { name: 'Mavo' }).click();
  const reconnecting = rail.getByRole('status');
  await reconnecting.waitFor({ state: 'detached' });
  await stop(controlPlane);
  await reconnecting.filter({ hasText: 'Reconnecting…' }).waitFor({ timeout: 10_000 });
  await page.screenshot({ path: join(shots, 'reconnecting.png') });
  const loadsBefore = hostLoads;
  controlPlane = startControlPlane();
  await controlPlaneUp();
  await reconnecting.waitFor({ state: 'detached', timeout: 40_000 });
  await until('a fleet reload after reconnecting', async () => hostLoads > loadsBefore, 10_000);
  await row.waitFor();
  await page.screenshot({ path: join(shots, 'reconnected.png') });

  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
  console.log('web shell e2e: ok');
} catch (caught) {
  failed = true;
  console.error('web shell e2e failed:', caught);
  if (context) {
    const page = context.pages()[0];
    await page?.screenshot({ path: join(shots, 'failure.png') }).catch(() => {});
  }
} finally {
  await context?.close().catch(() => {});
  await processes.stopAll();
}
process.exit(failed ? 1 : 0);
