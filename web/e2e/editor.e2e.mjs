// End to end: the Editor tab in headless Chromium against the real control plane, which reads and writes files
// on a loopback sshd machine. Every process started here is ended here, by its PID.
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, need, openMachine, Processes, startControlPlane, until } from './harness.mjs';

const tmp = need('MAVO_E2E_TMP');
const shots = need('MAVO_SCREENSHOTS');
const home = need('MAVO_SSH_HOME');
const alias = 'e2e-files';
const envPath = `${home}/app/.env`;
mkdirSync(shots, { recursive: true });
const processes = new Processes(tmp);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });
function check(ok, what) {
  if (!ok) throw new Error(`check failed: ${what}`);
  console.log(`ok - ${what}`);
}

// The lines that differ between two texts of the same number of lines.
function changedLines(before, after) {
  const a = before.split('\n');
  const b = after.split('\n');
  if (a.length !== b.length) return null;
  return a.flatMap((line, i) => (line === b[i] ? [] : [i]));
}

let context;
let page;
let failed = false;
try {
  const cp = await startControlPlane({
    controlPlaneBin: need('MAVO_CONTROL_PLANE'), webDist: need('MAVO_WEB_DIST'), tmp, processes,
    env: { CONTROL_PLANE_SSH_CONFIG: need('MAVO_SSH_CONFIG') },
  });
  const host = await cp.api('POST', '/v1/hosts', {
    alias, hostname: '127.0.0.1', user: need('MAVO_SSH_USER'), port: Number(need('MAVO_SSH_PORT')),
    metadata: { homeDirectory: home, repositories: [`${home}/app`] },
  });

  context = await launchBrowser(join(tmp, 'chromium'));
  page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const editorRequests = [];
  page.on('request', (r) => {
    if (/\/fs\/(list|file)/.test(r.url())) editorRequests.push(`${r.method()} ${new URL(r.url()).pathname}`);
  });
  await openMachine(page, cp.base, cp.token, alias);

  // The Editor tab opens the machine's first repository by itself and lists one level of it.
  await page.getByRole('button', { name: 'New tab' }).click();
  await page.getByRole('menuitem', { name: 'Editor', exact: true }).click();
  const sidebar = page.getByRole('complementary', { name: 'Folders' });
  await sidebar.getByRole('button', { name: /^\.env/ }).waitFor({ timeout: 30_000 });
  check(await page.getByText('Open a folder, then pick a file to read or edit.', { exact: false }).isVisible(), 'the empty editor explains itself');
  check(editorRequests.filter((r) => r.startsWith('GET /v1/hosts')).length === 1, 'one listing request for the opened folder');
  const stored = (await cp.api('GET', '/v1/hosts')).hosts.find((h) => h.id === host.id);
  check(JSON.stringify(stored.metadata.editorRoots) === JSON.stringify([`${home}/app`]), 'the opened folder is stored on the machine');
  await shot(page, '01-editor-first-opening');

  // Folders expand one level per click; a typed relative path is refused.
  await sidebar.getByRole('button', { name: 'src', exact: true }).click();
  await sidebar.getByRole('button', { name: 'main.py' }).waitFor();
  await sidebar.getByRole('button', { name: 'many', exact: true }).click();
  const tooLarge = sidebar.getByText('Folder is too large to list in full.');
  await tooLarge.waitFor({ timeout: 30_000 });
  await tooLarge.scrollIntoViewIfNeeded();
  await sidebar.getByLabel('Folder path').fill('srv/app');
  await sidebar.getByRole('button', { name: 'Open', exact: true }).click();
  await sidebar.getByText('Enter an absolute path, for example /home/dev/app').waitFor();
  await shot(page, '02-tree-expanded-and-path-error');
  await sidebar.getByRole('button', { name: 'many', exact: true }).click();

  // Code opens in the editor surface with its language mode.
  await sidebar.getByRole('button', { name: 'main.py' }).click();
  const surface = page.locator('.code-area:not([hidden]) .cm-content');
  await surface.getByText('def main() -> None:').waitFor();
  await until('python highlighting', async () => (await page.locator('.cm-content span[class^="ͼ"]').count()) > 3);
  await shot(page, '03-code-python');
  // A slow read shows the reading state; upper-case extensions are plain text.
  await page.route('**/fs/file?*', async (route) => {
    await new Promise((r) => setTimeout(r, 1_500));
    await route.continue();
  });
  await sidebar.getByRole('button', { name: 'Notes.MD' }).click();
  await page.getByText(`Reading ${home}/app/Notes.MD…`).waitFor();
  await shot(page, '03b-reading');
  await surface.getByText('Run it with **care**.').waitFor();
  await page.unroute('**/fs/file?*');
  // A name that is not UTF-8 shows with a replacement character and opens by its exact bytes.
  await sidebar.getByRole('button', { name: 'caf\uFFFD.txt' }).click();
  await surface.getByText('latin-1 name').waitFor();

  // The dotenv file opens as values: secrets masked, duplicates marked, raw lines nowhere.
  const before = readFileSync(envPath, 'utf8');
  const modeBefore = statSync(envPath).mode & 0o777;
  await sidebar.getByRole('button', { name: /^\.env/ }).click();
  const key = page.getByLabel('OPENAI_API_KEY', { exact: true });
  await key.waitFor();
  check((await key.getAttribute('type')) === 'password', 'the API key is masked');
  check((await page.getByText('duplicate', { exact: true }).count()) === 2, 'PORT is marked as defined twice');
  check((await page.getByLabel('BROKEN').count()) === 0, 'an unterminated quote is not a row');
  await shot(page, '04-dotenv-values');
  await page.getByRole('button', { name: 'Reveal value' }).first().click();

  // Pasting a key: only that line changes on the machine, and the file keeps its mode.
  await key.fill('sk-e2e-new value');
  await page.getByRole('img', { name: 'Unsaved changes' }).waitFor();
  await shot(page, '05-dotenv-edited-unsaved');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByRole('button', { name: 'Saved', exact: true }).waitFor({ timeout: 30_000 });
  const after = readFileSync(envPath, 'utf8');
  const changed = changedLines(before, after);
  check(JSON.stringify(changed) === '[3]', `only the key's line changed (${JSON.stringify(changed)})`);
  check(after.split('\n')[3] === 'OPENAI_API_KEY="sk-e2e-new value"', 'the new value is written quoted');
  check((statSync(envPath).mode & 0o777) === modeBefore, 'the file keeps its mode');
  await shot(page, '06-dotenv-saved');

  // The raw view shows exactly what the machine holds, highlighted as dotenv.
  await page.getByRole('button', { name: 'Raw', exact: true }).click();
  await surface.getByText('OPENAI_API_KEY="sk-e2e-new value"').waitFor();
  await shot(page, '07-dotenv-raw');
  await page.getByRole('button', { name: 'Values', exact: true }).click();

  // A change on the machine while the buffer is open: the save is refused and the machine's text survives.
  await page.getByLabel('GREETING', { exact: true }).fill('hello from the browser');
  const agentText = after.replace('PASSWORD=a#b', 'PASSWORD=changed-by-agent');
  writeFileSync(envPath, agentText);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  const banner = page.getByText('This file changed on the machine since you opened it — an agent may be editing it. Reload to see the current contents; saving now would discard that work.');
  await banner.waitFor({ timeout: 30_000 });
  check(readFileSync(envPath, 'utf8') === agentText, "the machine's change is not overwritten");
  check((await page.getByLabel('GREETING', { exact: true }).inputValue()) === 'hello from the browser', 'the edit is kept');
  await shot(page, '08-conflict');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await banner.waitFor();
  check(readFileSync(envPath, 'utf8') === agentText, 'saving again still fails');
  await page.getByRole('button', { name: 'Reload', exact: true }).click();
  await until('the reloaded text', async () => (await page.getByLabel('PASSWORD', { exact: true }).inputValue()) === 'changed-by-agent');
  check(!(await banner.isVisible()), 'reload clears the conflict');

  // A narrow window: sidebar and toolbar still fit.
  await page.setViewportSize({ width: 900, height: 700 });
  await shot(page, '09-narrow');

  // Closing the folder forgets it on the machine and offers it again among the detected ones.
  await page.setViewportSize({ width: 1280, height: 800 });
  await sidebar.getByRole('button', { name: 'Close folder' }).click();
  await sidebar.getByText('Mavo does not scan this machine for projects. Open a folder to browse it.').waitFor();
  await sidebar.getByRole('button', { name: 'app', exact: true }).waitFor();
  await until('the emptied folder list', async () =>
    JSON.stringify((await cp.api('GET', '/v1/hosts')).hosts.find((h) => h.id === host.id).metadata.editorRoots) === '[]');
  await shot(page, '10-no-folders');
  check(pageErrors.length === 0, `no page errors (${pageErrors.join('; ')})`);
} catch (caught) {
  failed = true;
  console.error(caught);
  await page?.screenshot({ path: join(shots, 'failure.png') }).catch(() => {});
} finally {
  await context?.close().catch(() => {});
  await processes.stopAll();
}
if (failed) process.exit(1);
console.log('editor e2e: ok');
