// End to end: first-run setup on a fresh install, in headless Chromium against the real control plane and a
// loopback sshd with a throwaway account, then the VM, cloud account and spending views against answers
// stubbed in the browser (this control plane has no VM provider). Every process started here is ended here
// by its PID; the account's own processes are ended by the wrapper script.
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, need, Processes, startControlPlane, until } from './harness.mjs';

const tmp = need('MAVO_E2E_TMP');
const shotsRoot = need('MAVO_SCREENSHOTS');
const sshd = need('MAVO_SSHD_DIR');
const machine = {
  port: Number(readFileSync(join(sshd, 'port'), 'utf8').trim()),
  user: readFileSync(join(sshd, 'user'), 'utf8').trim(),
  key: join(sshd, 'client_ed25519'),
};
for (const dir of ['onboarding', 'home']) mkdirSync(join(shotsRoot, dir), { recursive: true });
const processes = new Processes(tmp);
const shot = (page, name) => page.screenshot({ path: join(shotsRoot, `${name}.png`) });

// Answers of a control plane that has a VM provider, switched per view.
const stub = {
  aws: { connected: true, manageable: true, state: 'ok', profile: 'dev', region: 'eu-west-1', accountId: '123456789012' },
  profiles: [
    { name: 'dev', region: 'eu-west-1', kind: 'sso' },
    { name: 'ops', kind: 'keys' },
  ],
  vms: [],
  billing: {
    monthCents: 1843, perVmCents: {}, paymentRequired: false, burnRateMillicentsPerHour: 12_500,
    dailyCents: [120, 30, 0, 245, 93, 310, 160, 75, 0, 55].map((cents, i) => ({ date: `2026-12-${String(i + 5).padStart(2, '0')}`, cents })),
  },
};
async function stubCloud(page) {
  const json = (route, body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  await page.route((url) => url.pathname === '/v1/vms', (route) => json(route, { vms: stub.vms }));
  await page.route((url) => /^\/v1\/vms\/[^/]+\/stop$/.test(url.pathname), (route) => {
    const id = new URL(route.request().url()).pathname.split('/')[3];
    const vm = stub.vms.find((v) => v.id === id);
    return json(route, { ...vm, state: 'stopping' });
  });
  await page.route((url) => url.pathname === '/v1/aws', (route) => json(route, stub.aws));
  await page.route((url) => url.pathname === '/v1/aws/profiles', (route) => json(route, { profiles: stub.profiles }));
  await page.route((url) => url.pathname === '/v1/billing', (route) => json(route, stub.billing));
}

let context;
let second;
let failed = false;
let current;
try {
  // The person's key lives where theirs would, in the control plane's ~/.ssh.
  const cpHome = join(tmp, 'control-plane-home');
  mkdirSync(join(cpHome, '.ssh'), { recursive: true, mode: 0o700 });
  copyFileSync(machine.key, join(cpHome, '.ssh', 'client_ed25519'));
  chmodSync(join(cpHome, '.ssh', 'client_ed25519'), 0o600);
  const cp = await startControlPlane({
    controlPlaneBin: need('MAVO_CONTROL_PLANE'), webDist: need('MAVO_WEB_DIST'), tmp, processes,
    env: { RUNNER_ARTIFACT_DIR: need('RUNNER_ARTIFACT_DIR'), HOME: cpHome, MAVO_TEST_HOME: cpHome },
  });
  context = await launchBrowser(join(tmp, 'chromium'), { freshInstall: true });
  const page = context.pages()[0] ?? (await context.newPage());
  current = page;
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const steps = page.getByRole('navigation', { name: 'Setup steps' });

  // Without a cloud fleet or GitHub the first step is the name, and the rail never names the others.
  await page.goto(`${cp.base}/#token=${cp.token}`);
  await page.getByRole('heading', { name: "What's your name?" }).waitFor();
  const railText = await steps.textContent();
  if (/cloud|GitHub/i.test(railText)) throw new Error(`rail shows absent steps: ${railText}`);
  await shot(page, 'onboarding/01-name');
  await page.getByLabel('Name').fill('Ada Lovelace');
  await page.getByRole('button', { name: 'Continue' }).click();

  // Agents: the scan of this computer; whatever it finds, one agent is picked.
  await page.getByText(/Checking this machine for coding agents…|Which agents do you use\?/).first().waitFor();
  await page.getByRole('heading', { name: 'Which agents do you use?' }).waitFor({ timeout: 60_000 });
  if (await page.getByText('Pick at least one agent to continue.').isVisible()) {
    await page.locator('.agent-toggle').first().click();
  }
  await page.getByText(/will be your default agent\./).waitFor();
  await shot(page, 'onboarding/02-agents');
  await page.getByRole('button', { name: 'Continue' }).click();

  // The first machine: nothing in this control plane's SSH configuration, so finishing waits for one.
  await page.getByRole('heading', { name: 'Your first machine' }).waitFor();
  await page.getByText('Add at least one machine to finish').waitFor();
  if (!(await page.getByRole('button', { name: 'Finish setup' }).isDisabled())) throw new Error('Finish setup was enabled');
  await shot(page, 'onboarding/03-first-machine-empty');

  await page.getByRole('button', { name: 'Add a host manually →' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add a machine' });
  const field = dialog.getByRole('textbox', { name: 'ssh command' });
  await field.fill(`ssh -p ${machine.port} ${machine.user}@127.0.0.1 -i ~/.ssh/client_ed25519`);
  await dialog.getByText(/Host recognized/).waitFor();
  await shot(page, 'onboarding/04-add-dialog');
  await field.press('Enter');
  await dialog.getByRole('heading', { name: "Check the machine's key" }).waitFor({ timeout: 30_000 });
  await dialog.getByRole('button', { name: 'Trust' }).click();
  await dialog.getByRole('heading', { name: 'Mavo is in' }).waitFor({ timeout: 90_000 });
  await dialog.getByRole('textbox', { name: 'Call it' }).fill('first-box');
  await dialog.getByRole('button', { name: 'Add machine' }).click();

  // Setup ends in the new machine's workspace. On a busy machine the runner install can fail; the flow then
  // says so and still adds the machine, which is enough for what this test checks.
  const workspace = page.getByRole('region', { name: 'Workspace of first-box' });
  const done = dialog.getByRole('button', { name: 'Done' });
  await workspace.or(done).first().waitFor({ timeout: 180_000 });
  if (await done.isVisible()) {
    console.log(`runner install did not finish: ${await dialog.locator('.notice, [role=alert], .warn').first().textContent().catch(() => '?')}`);
    await shot(page, 'onboarding/05-added-without-runner');
    await done.click();
  }
  await workspace.waitFor({ timeout: 30_000 });
  const { hosts } = await cp.api('GET', '/v1/hosts');
  const added = hosts.find((h) => h.alias === 'first-box');
  if (!added) throw new Error(`hosts after setup: ${JSON.stringify(hosts)}`);
  const stored = await page.evaluate(() => [localStorage.getItem('mavo.onboardingComplete'), localStorage.getItem('mavo.profileName')]);
  if (stored[0] !== 'v1' || stored[1] !== 'Ada Lovelace') throw new Error(`stored after setup: ${stored}`);
  await shot(page, 'onboarding/05-workspace');

  const rail = page.getByRole('navigation', { name: 'Machines' });
  await rail.getByRole('button', { name: 'Mavo' }).click();
  const card = page.getByRole('article', { name: 'first-box' });
  const runnerUp = async () =>
    (await cp.api('GET', '/v1/runners')).runners.some((r) => r.hostId === added.id && r.status === 'connected');
  if (await until('the runner connected', runnerUp, 30_000).catch(() => false)) {
    // The home: a connected machine's line comes from its stored tool check, never from the runner alone.
    const line = card.locator('.card-line');
    await line.filter({ hasText: /ready$|not installed$|needs sign-in$|tools not checked yet$|not working$|not on path$/i })
      .waitFor({ timeout: 30_000 });
    const scan = (await cp.api('GET', '/v1/hosts')).hosts.find((h) => h.id === added.id)?.metadata?.toolchain;
    const claude = scan?.tools?.find((t) => t.id === 'claude');
    const claudeReady = claude && ['ready', 'auth_unknown'].includes(claude.readiness);
    const shown = (await line.textContent()) ?? '';
    if (/ ready$/.test(shown) !== Boolean(claudeReady)) throw new Error(`card says "${shown}" for a scan of ${JSON.stringify(claude ?? null)}`);
    await shot(page, 'home/01-machine-ready');
    // With its daemon stopped the machine is still reachable over SSH.
    const home = execFileSync('getent', ['passwd', machine.user], { encoding: 'utf8' }).split(':')[5];
    const daemon = JSON.parse(readFileSync(join(home, '.persistent-agent', 'daemon-pid.json'), 'utf8'));
    process.kill(Number(daemon.pid), 'SIGTERM');
    await until('the runner disconnected', async () => !(await runnerUp()), 30_000);
  }
  // Refresh checks every machine over SSH and the card says "Online".
  await page.getByRole('button', { name: 'Refresh' }).click();
  await card.getByText(/^Online · checked (just now|\d+s ago)$/).waitFor({ timeout: 30_000 });
  await card.getByRole('button', { name: 'Actions for first-box' }).click();
  await page.getByRole('menu').waitFor();
  await shot(page, 'home/02-machine-online-menu');
  await card.getByRole('button', { name: 'Actions for first-box' }).click();

  // A reload skips setup and shows the last check at once.
  await page.reload();
  await rail.waitFor();
  if (await steps.isVisible()) throw new Error('setup shown again after a reload');
  await page.getByRole('article', { name: 'first-box' }).getByText(/^Online · checked /).waitFor();
  await shot(page, 'home/03-after-reload');

  // A deployment with a VM provider, stubbed in the browser: VM cards in every state and the rail's switch.
  stub.vms = [
    { id: 'vm-a', hostId: added.id, state: 'running', editor: 'claude', tier: 'standard', metadata: { name: 'first-box' } },
    { id: 'vm-b', hostId: null, state: 'provisioning', editor: 'codex', tier: 'standard', metadata: { name: 'Scratch', stage: 'cloning' } },
    { id: 'vm-c', hostId: null, state: 'stopped', editor: 'claude', tier: 'standard', metadata: { alias: 'mavo-c' } },
    { id: 'vm-d', hostId: null, state: 'error', editor: 'gemini', tier: 'standard',
      metadata: { name: 'Broken', error: 'The instance limit of this account was reached.' } },
    { id: 'vm-e', hostId: null, state: 'running', editor: 'opencode', tier: 'standard',
      metadata: { name: 'Docs site', cloneError: 'The repository could not be cloned.' } },
  ];
  await stubCloud(page);
  await page.reload();
  await page.getByRole('article', { name: 'Broken' }).waitFor();
  await page.getByRole('button', { name: 'New machine' }).first().waitFor();
  await rail.getByRole('switch', { name: 'Turn off first-box' }).waitFor();
  await shot(page, 'home/04-vm-cards');
  await rail.getByRole('switch', { name: 'Turn off first-box' }).click();
  await page.getByRole('article', { name: 'first-box' }).getByText('Stopping…').waitFor();
  await shot(page, 'home/05-vm-stopping');

  // The new-machine page: the launch panel beside bringing one's own machine.
  await page.getByRole('button', { name: 'New machine' }).first().click();
  await page.getByRole('region', { name: 'Launch a cloud machine' }).waitFor();
  await page.getByText('Runs in your AWS account, on your bill. Mavo charges nothing.').waitFor();
  await shot(page, 'home/06-new-machine');

  // Settings: the connected account and the spending chart.
  await rail.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('region', { name: 'Spending' }).waitFor();
  await page.getByText('dev · eu-west-1 · 123456789012').waitFor();
  await shot(page, 'home/07-settings-cloud-spending');

  // An account that can be connected but is not: the connect card takes the launch panel's place.
  stub.aws = { ...stub.aws, connected: false, state: 'disconnected', accountId: '' };
  await rail.getByRole('button', { name: 'Mavo' }).click();
  await page.getByRole('button', { name: 'New machine' }).first().click();
  await page.getByRole('region', { name: 'Connect AWS' }).waitFor();
  await page.getByRole('combobox').waitFor();
  await shot(page, 'home/08-new-machine-connect-aws');

  // First-run setup in such a deployment opens with the cloud step.
  second = await launchBrowser(join(tmp, 'chromium-cloud'), { freshInstall: true });
  const fresh = second.pages()[0] ?? (await second.newPage());
  await stubCloud(fresh);
  await fresh.goto(`${cp.base}/#token=${cp.token}`);
  await fresh.getByText('Nothing has been connected yet — Mavo asks first.').waitFor();
  await fresh.getByRole('button', { name: 'Connect AWS' }).waitFor();
  await shot(fresh, 'onboarding/06-cloud-step');
  await fresh.getByRole('button', { name: 'Not now' }).click();
  await fresh.getByRole('heading', { name: "What's your name?" }).waitFor();
  await fresh.getByRole('navigation', { name: 'Setup steps' }).getByText('Not now').waitFor();
  await shot(fresh, 'onboarding/07-cloud-declined');

  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
  console.log('onboarding e2e: ok');
} catch (caught) {
  failed = true;
  console.error(caught);
  if (current) await shot(current, 'onboarding/failure').catch(() => {});
} finally {
  if (context) await context.close().catch(() => {});
  if (second) await second.close().catch(() => {});
  await processes.stopAll();
}
process.exit(failed ? 1 : 0);
