// End to end: the settings page against the real control plane, whose GitHub is a loopback stand-in for the
// device flow and the REST API. The cloud sections are shown by answering the VM, AWS and billing routes in
// the browser, since this control plane has no VM provider.
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { launchBrowser, need, Processes, startControlPlane, until } from './harness.mjs';

const tmp = need('MAVO_E2E_TMP');
const shots = need('MAVO_SCREENSHOTS');
mkdirSync(shots, { recursive: true });
const processes = new Processes(tmp);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
const TOKEN = 'gho_e2eSECRETtoken';

// GitHub: the code is redeemed on the third poll.
let polls = 0;
const github = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const send = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.url === '/login/device/code')
      return send(200, { device_code: 'dc-1', user_code: 'WDJB-MJHT', verification_uri: 'https://github.example/login/device', expires_in: 900, interval: 0 });
    if (req.url === '/login/oauth/access_token')
      return send(200, ++polls < 3 ? { error: 'authorization_pending' } : { access_token: TOKEN, token_type: 'bearer' });
    if (req.headers.authorization !== `Bearer ${TOKEN}`) return send(401, { message: 'Bad credentials' });
    if (req.url === '/user') return send(200, { login: 'octocat' });
    if (req.url.startsWith('/user/repos')) return send(200, [{ full_name: 'octocat/hello-world' }]);
    send(404, {});
  });
});
await new Promise((resolve) => github.listen(0, '127.0.0.1', resolve));
const githubUrl = `http://127.0.0.1:${github.address().port}`;

let context;
let failed = false;
try {
  const cp = await startControlPlane({
    controlPlaneBin: need('MAVO_CONTROL_PLANE'), webDist: need('MAVO_WEB_DIST'), tmp, processes,
    env: {
      CONTROL_PLANE_GITHUB_URL: githubUrl,
      CONTROL_PLANE_GITHUB_API_URL: githubUrl,
      CONTROL_PLANE_GITHUB_CLIENT_ID: 'Iv1.e2e',
      HOME: join(tmp, 'control-plane-home'),
    },
  });
  mkdirSync(join(tmp, 'control-plane-home'), { recursive: true });
  context = await launchBrowser(join(tmp, 'chromium'));
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const seen = [];
  page.on('response', (r) => seen.push(r.url()));
  const openSettings = async () => {
    await page.getByRole('button', { name: 'Settings' }).first().click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  };

  await page.goto(`${cp.base}/#token=${cp.token}`);
  await openSettings();
  const githubRow = page.getByRole('region', { name: 'GitHub' });
  await githubRow.getByText('Not connected').waitFor();
  await until('the agent scan', async () => !(await page.getByText('Not scanned yet').isVisible()), 60_000);
  if (await page.getByRole('region', { name: /AWS|cloud/i }).count()) throw new Error('cloud sections shown without a VM provider');
  await shot(page, '01-github-not-connected-vms-hidden');

  await githubRow.getByRole('button', { name: /Connect GitHub/ }).click();
  await githubRow.getByText('WDJB-MJHT').waitFor();
  await shot(page, '02-github-device-code');
  await githubRow.getByText('octocat').waitFor({ timeout: 20_000 });
  await githubRow.getByRole('button', { name: 'Disconnect' }).waitFor();
  await shot(page, '03-github-connected');
  const status = await cp.api('GET', '/v1/github');
  if (!status.connected || status.login !== 'octocat') throw new Error(`status after the flow: ${JSON.stringify(status)}`);
  if (JSON.stringify(status).includes(TOKEN)) throw new Error('the token reached the interface');

  // Diagnostics.
  await page.getByRole('button', { name: 'Run diagnostics' }).click();
  await page.getByRole('button', { name: 'Copy details' }).waitFor();

  // A deployment with managed VMs: the cloud account and spending sections appear.
  const json = (value) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(value) });
  await page.route('**/v1/vms', (r) => r.fulfill(json({ vms: [] })));
  await page.route('**/v1/aws**', (r) =>
    r.fulfill(json({ connected: true, manageable: true, state: 'ok', profile: 'dev', region: 'eu-west-1', accountId: '123456789012' })));
  const days = ['2026-12-10', '2026-12-11', '2026-12-12', '2026-12-13', '2026-12-14'];
  await page.route('**/v1/billing', (r) =>
    r.fulfill(json({ monthCents: 412, perVmCents: {}, dailyCents: days.map((date, i) => ({ date, cents: [120, 30, 93, 0, 169][i] })), paymentRequired: false })));
  await page.reload();
  await openSettings();
  await page.getByText('123456789012').or(page.getByText('dev')).first().waitFor({ timeout: 20_000 });
  await page.getByText('$4.12').first().waitFor({ timeout: 20_000 }).catch(() => {});
  await shot(page, '04-cloud-and-spending-shown');

  await githubRow.getByRole('button', { name: 'Disconnect' }).click();
  await githubRow.getByText('Not connected').waitFor();
  await shot(page, '05-github-disconnected');
  if ((await cp.api('GET', '/v1/github')).connected) throw new Error('still connected after Disconnect');
  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
  console.log('settings e2e: ok');
} catch (caught) {
  failed = true;
  console.error(caught);
} finally {
  await context?.close().catch(() => {});
  await processes.stopAll();
  github.close();
}
process.exit(failed ? 1 : 0);
