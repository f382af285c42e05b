// End to end: the update notices in headless Chromium. The desktop shell is stood in for by a bridge
// injected before the page's scripts (its updater answers from here); the browser shape reads a cached
// fallback manifest. Screenshots of every notice state.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, need, Processes, startControlPlane, until } from './harness.mjs';

const tmp = need('MAVO_E2E_TMP');
const shots = need('MAVO_SCREENSHOTS');
mkdirSync(shots, { recursive: true });
const processes = new Processes(tmp);

// The shell's side of the bridge: setup is approved, the updater offers 0.3.0, the download reports 4 of
// 10 MB and waits, the install waits and then fails as a refused signature does.
function fakeShell({ token }) {
  const listeners = new Map();
  const gates = {};
  const gate = (name) => new Promise((resolve) => (gates[name] = resolve));
  const emit = (event, payload) => (listeners.get(event) || []).forEach((h) => h(payload));
  const calls = [];
  window.__updateCalls = calls;
  window.__open = (name) => gates[name]?.();
  window.mavoDesktop = {
    platform: { computer: 'this computer', keyring: 'the system keyring' },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    async invoke(name) {
      calls.push(name);
      switch (name) {
        case 'desktop_setup_status': return { consented: true, controlPlaneRunning: true };
        case 'resume_desktop': return { clientToken: token, controlPlaneUrl: 'http://127.0.0.1:8678' };
        case 'updater_check': return { version: '0.3.0', currentVersion: '0.2.5', date: '', body: 'Fixes' };
        case 'updater_download':
          emit('updater-progress', { event: 'started', contentLength: 10 * 1048576 });
          emit('updater-progress', { event: 'progress', chunkLength: 4 * 1048576 });
          await gate('download');
          emit('updater-progress', { event: 'finished' });
          return null;
        case 'prepare_for_update': return null;
        case 'updater_install':
          await gate('install');
          throw 'update refused: signature: the file does not match its signature';
        default: return null;
      }
    },
  };
}

let context;
try {
  const { base, token, api } = await startControlPlane({
    controlPlaneBin: need('MAVO_CONTROL_PLANE'), webDist: need('MAVO_WEB_DIST'), tmp, processes,
  });
  // On this computer an empty fleet opens on its set-up view: one machine brings the workspace layout.
  await api('POST', '/v1/hosts', { alias: 'build-box', hostname: '127.0.0.1', user: null, port: 22, metadata: {} });
  context = await launchBrowser(join(tmp, 'profile'));
  const page = context.pages()[0] ?? (await context.newPage());
  // Inside the desktop the interface talks to the loopback control plane's fixed address: send it to ours.
  await page.route('http://127.0.0.1:8678/**', async (route) => {
    const url = new URL(route.request().url());
    route.fulfill({ response: await route.fetch({ url: base + url.pathname + url.search }) });
  });
  await page.addInitScript(fakeShell, { token });
  await page.addInitScript(() => localStorage.setItem('mavo.onboardingComplete', 'v1'));
  await page.goto(base + '/');
  // An empty fleet opens on the set-up view; the notices live in the workspace layout behind it.
  const onward = page.getByRole('button', { name: 'Continue to the workspace' });
  await until('the workspace or its set-up', async () => (await onward.count()) > 0 || (await page.locator('.update-notice').count()) > 0);
  if (await onward.count()) await onward.click();

  const notice = page.locator('.update-notice');
  const textIs = (want) => until(`the notice "${want}"`, async () => (await notice.innerText()).includes(want));
  await textIs('Update available · v0.3.0');
  await page.screenshot({ path: join(shots, 'native-available.png') });
  await page.getByRole('button', { name: 'Update and restart' }).click();
  await textIs('Downloading v0.3.0… 4 / 10 MB');
  if (!(await page.getByRole('button', { name: 'Update and restart' }).isDisabled())) throw new Error('the action is not disabled');
  await page.screenshot({ path: join(shots, 'native-downloading.png') });
  await page.evaluate(() => window.__open('download'));
  await textIs('Installing v0.3.0…');
  await page.screenshot({ path: join(shots, 'native-installing.png') });
  await page.evaluate(() => window.__open('install'));
  await textIs('Update failed: ');
  await page.screenshot({ path: join(shots, 'native-failed.png') });
  const calls = await page.evaluate(() => window.__updateCalls.filter((c) => c !== 'desktop_setup_status'));
  const order = calls.filter((c) => ['updater_download', 'prepare_for_update', 'updater_install', 'resume_desktop'].includes(c));
  const want = ['resume_desktop', 'updater_download', 'prepare_for_update', 'updater_install', 'resume_desktop'];
  if (JSON.stringify(order) !== JSON.stringify(want)) throw new Error(`shell calls ${order.join(', ')}`);

  // The browser shape: a fallback manifest fetched earlier today answers from storage.
  const browserPage = await context.newPage();
  await browserPage.addInitScript(() => {
    localStorage.setItem('mavo.updateManifest', JSON.stringify({ version: '0.4.0', url: 'https://example.invalid/releases/0.4.0' }));
    localStorage.setItem('mavo.updateCheckedAt', String(Date.now()));
    localStorage.removeItem('mavo.updateDismissed');
  });
  await browserPage.goto(`${base}/#token=${token}`);
  const onward2 = browserPage.getByRole('button', { name: 'Continue to the workspace' });
  await until('the workspace or its set-up', async () => (await onward2.count()) > 0 || (await browserPage.locator('.update-notice').count()) > 0);
  if (await onward2.count()) await onward2.click();
  const fallback = browserPage.locator('.update-notice');
  await until('the fallback notice', async () => (await fallback.innerText()).includes('Update available · v0.4.0'));
  await browserPage.screenshot({ path: join(shots, 'fallback.png') });
  await browserPage.getByRole('button', { name: 'Dismiss update notice' }).click();
  await until('the notice to go', async () => (await fallback.count()) === 0);
  console.log('update notices: ok');
} catch (caught) {
  for (const p of context?.pages() ?? []) await p.screenshot({ path: join(shots, 'failure.png') }).catch(() => {});
  console.error(caught);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  await processes.stopAll();
}
