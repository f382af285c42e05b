// Shared by the browser end-to-end tests: start and end our own processes by PID, free ports, waiting,
// the real control plane with a runner registered for this computer, and Debian's Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:net';
import { closeSync, mkdirSync, openSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const need = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, check, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (caught) {
      last = caught;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ''}`);
    await sleep(150);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class Processes {
  constructor(logDir) {
    this.logDir = logDir;
    this.children = new Set();
  }
  start(name, bin, args, env) {
    const log = openSync(join(this.logDir, `${name}.log`), 'a');
    const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', log, log] });
    closeSync(log);
    this.children.add(child);
    child.on('exit', () => this.children.delete(child));
    return child;
  }
  async stop(child, signal = 'SIGTERM') {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill(signal);
    const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    await gone;
    clearTimeout(timer);
  }
  async stopAll() {
    for (const child of [...this.children]) await this.stop(child);
  }
}

// The real control plane on a free port, serving the built interface; `env` adds to its environment.
export async function startControlPlane({ controlPlaneBin, webDist, tmp, processes, env = {} }) {
  const port = await freePort();
  const token = randomBytes(24).toString('hex');
  const base = `http://127.0.0.1:${port}`;
  const api = async (method, path, body) => {
    const response = await fetch(base + path, {
      method,
      headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : {};
  };
  const child = processes.start('control-plane', controlPlaneBin, [], {
    CONTROL_PLANE_DATA_DIR: join(tmp, 'control-plane'),
    CONTROL_PLANE_HOST: '127.0.0.1',
    CONTROL_PLANE_PORT: String(port),
    CONTROL_PLANE_TOKEN: token,
    CONTROL_PLANE_WEB_DIR: webDist,
    ...env,
  });
  await until('the control plane', async () => (await api('GET', '/v1/diagnostics')) && true);
  return { base, token, api, port, child };
}

// Opens a machine's workspace from the machines rail, past the first-run welcome when it shows.
export async function openMachine(page, base, token, alias) {
  await page.goto(`${base}/#token=${token}`);
  const cont = page.getByRole('button', { name: 'Continue to the workspace' });
  const rail = page.getByRole('navigation', { name: 'Machines' });
  await cont.or(rail).first().waitFor();
  if (await cont.isVisible()) await cont.click();
  await rail.getByRole('button', { name: new RegExp(alias) }).click();
  await page.getByRole('region', { name: `Workspace of ${alias}` }).waitFor();
}

// The control plane on a free port with a runner daemon registered for a machine that is this computer.
export async function startWorkspace({ controlPlaneBin, runnerBin, webDist, tmp, tmuxDir, processes }) {
  const home = join(tmp, 'home');
  mkdirSync(home, { recursive: true });
  const { base, token, api } = await startControlPlane({ controlPlaneBin, webDist, tmp, processes });
  const host = await api('POST', '/v1/hosts', {
    alias: 'e2e-machine', hostname: '127.0.0.1', user: null, port: 22, metadata: { homeDirectory: home },
  });
  // It is this computer: marked the way scripts/up marks it, so its files and forwards need no ssh.
  execFileSync(controlPlaneBin, ['registration-token', '--host-id', host.id, '--this-computer'], {
    env: { ...process.env, CONTROL_PLANE_DATA_DIR: join(tmp, 'control-plane') },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const runnerData = join(home, '.persistent-agent');
  // The runner's sessions get a plain login shell, whatever this account's own shell set-up is.
  const runnerEnv = { HOME: home, MAVO_TEST_HOME: home, TMUX_TMPDIR: tmuxDir, SHELL: '/bin/bash', PATH: `/usr/local/bin:/usr/bin:/bin` };
  const { registrationToken } = await api('POST', '/v1/runners/registration-tokens', { hostId: host.id });
  execFileSync(runnerBin, ['register', '--control-url', base, '--registration-token', registrationToken, '--data-dir', runnerData], {
    env: { ...process.env, ...runnerEnv },
    stdio: 'inherit',
  });
  processes.start('runner', runnerBin, ['daemon', '--config', join(runnerData, 'config.json')], runnerEnv);
  const runner = await until('a connected runner', async () =>
    (await api('GET', '/v1/runners')).runners.find((r) => r.hostId === host.id && r.status === 'connected'),
  );
  return { base, token, api, host, runner, home };
}

export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Tests of what comes after first-run setup start with it marked done; freshInstall leaves it to the test.
export async function launchBrowser(profileDir, { freshInstall = false } = {}) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    viewport: { width: 1280, height: 800 },
    args: CHROMIUM_ARGS,
  });
  if (!freshInstall) {
    await context.addInitScript(() => {
      if (!localStorage.getItem('mavo.onboardingComplete')) localStorage.setItem('mavo.onboardingComplete', 'v1');
    });
  }
  return context;
}
