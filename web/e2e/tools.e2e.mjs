// End to end: the coding agents panel in headless Chromium (Debian's) against the real control plane, which
// works on a real loopback sshd machine. Every process started here is ended here, by its PID.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, openSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, need, sleep } from './harness.mjs';

const controlPlaneBin = need('MAVO_CONTROL_PLANE');
const tmp = need('MAVO_E2E_TMP');
const shots = need('MAVO_SCREENSHOTS');
const sshUser = need('MAVO_SSH_USER');
const sshPort = Number(need('MAVO_SSH_PORT'));
const alias = 'box17';
const key = `AIza-e2e-${randomBytes(6).toString('hex')}`;
mkdirSync(shots, { recursive: true });

const children = new Set();
function start(name, bin, args, env, stdout = 'log', cwd = undefined) {
  const log = openSync(join(tmp, `${name}.log`), 'a');
  const child = spawn(bin, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', stdout === 'pipe' ? 'pipe' : log, log] });
  child.on('error', (e) => console.error(`${name}: ${e.message}`));
  closeSync(log);
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}
async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
  await gone;
  clearTimeout(timer);
}
function check(ok, what) {
  if (!ok) throw new Error(`check failed: ${what}`);
  console.log(`ok - ${what}`);
}

async function main() {
  const token = randomBytes(24).toString('hex');
  // The harness page is served by Vite on its own port: the control plane accepts that origin only when told.
  const vitePort = await freePort();
  const cp = start('control-plane', controlPlaneBin, [], {
    CONTROL_PLANE_ALLOWED_ORIGINS: `http://127.0.0.1:${vitePort}`,
    CONTROL_PLANE_DATA_DIR: join(tmp, 'cp-data'),
    CONTROL_PLANE_HOST: '127.0.0.1',
    CONTROL_PLANE_PORT: '0',
    CONTROL_PLANE_TOKEN: token,
    CONTROL_PLANE_SSH_CONFIG: need('MAVO_SSH_CONFIG'),
    MAVO_TEST_HOME: need('MAVO_LOCAL_HOME'),
  }, 'pipe');
  const cpPort = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('control plane did not start')), 8_000);
    cp.stdout.on('data', (d) => {
      text += d;
      const m = /:(\d+)\s*\n/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
  const cpUrl = `http://127.0.0.1:${cpPort}`;
  const added = await fetch(`${cpUrl}/v1/hosts`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ alias, hostname: '127.0.0.1', user: sshUser, port: sshPort }),
  });
  check(added.status === 201, 'the machine is added');

  const webDir = new URL('..', import.meta.url).pathname;
  const vite = start('vite', join(webDir, 'node_modules/.bin/vite'), ['--strictPort', '--port', String(vitePort), '--host', '127.0.0.1'], {
    UI_CONTROL_PLANE_URL: cpUrl,
  }, 'log', webDir);
  const pageUrl = `http://127.0.0.1:${vitePort}/e2e/tools-harness/index.html?alias=${alias}&token=${token}`;
  for (let i = 0; i < 100; i++) {
    try {
      if ((await fetch(pageUrl)).ok) break;
    } catch {}
    await sleep(200);
  }

  const context = await chromium.launchPersistentContext(join(tmp, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    viewport: { width: 900, height: 900 },
    colorScheme: 'dark',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await context.newPage();
    await page.goto(pageUrl);
    const row = (name) => page.locator('li.tool-row', { hasText: name });
    await row('Claude Code').getByText('Ready', { exact: true }).waitFor({ timeout: 60_000 });
    check((await row('OpenAI Codex CLI').innerText()).includes('Not signed in'), 'codex reads as not signed in');
    check((await row('OpenCode').innerText()).includes('Not working'), 'opencode reads as not working');
    check((await row('Gemini CLI').innerText()).includes('Sign-in unconfirmed'), 'gemini reads as unconfirmed');
    check((await row('Qwen Code').innerText()).includes('Install on box17'), 'qwen offers an install');
    check(!(await page.content()).includes('someone@example.com'), 'the account e-mail never reaches the page');
    await page.screenshot({ path: join(shots, '01-scan.png'), fullPage: true });

    await row('Gemini CLI').getByRole('button', { name: 'Use an API key' }).click();
    const field = page.getByLabel(`Gemini API key for ${alias}`);
    await field.fill(`  ${key}  `);
    await page.screenshot({ path: join(shots, '02-key-panel.png'), fullPage: true });
    await row('Gemini CLI').getByRole('button', { name: /Save on machine/ }).click();
    await page.getByText('Gemini CLI is signed in and ready').waitFor({ timeout: 60_000 });
    const envFile = `/home/${sshUser}/.mavo/env.d/gemini.env`;
    check((statSync(envFile).mode & 0o777) === 0o600, 'the env file is user-only');
    check(readFileSync(envFile, 'utf8') === `GEMINI_API_KEY=${key}\n`, 'the env file holds the trimmed key');
    check(!readFileSync(join(tmp, 'control-plane.log'), 'utf8').includes(key), 'the key is in no log');
    await page.screenshot({ path: join(shots, '03-key-saved.png'), fullPage: true });

    await row('OpenAI Codex CLI').getByRole('button', { name: 'Copy this computer’s login' }).click();
    await page.getByText('OpenAI Codex CLI is signed in and ready').waitFor({ timeout: 60_000 });
    await page.screenshot({ path: join(shots, '04-login-copied.png'), fullPage: true });

    await row('Qwen Code').getByRole('button', { name: `Install on ${alias}` }).click();
    await row('Qwen Code').locator('.outcome.bad').waitFor({ timeout: 120_000 });
    check((await row('Qwen Code').innerText()).includes('needs'), 'a missing dependency is reported, not a failure');
    await page.screenshot({ path: join(shots, '05-install-missing-dependency.png'), fullPage: true });

    await page.setViewportSize({ width: 420, height: 900 });
    await page.screenshot({ path: join(shots, '06-narrow.png'), fullPage: true });
  } finally {
    await context.close();
    await stop(vite);
    await stop(cp);
  }
}

main().then(
  () => console.log('tools e2e: ok'),
  async (e) => {
    console.error(e);
    for (const c of children) await stop(c);
    process.exit(1);
  },
);
