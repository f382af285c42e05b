// End to end: a new person's first run in headless Chromium, against what scripts/up started (the wrapper
// starts and stops it): the printed link, first-run setup, this computer's workspace, and its Claude Code tab
// reaching the running agent. Roles and labels are what the walk holds on to, not the wording around them.
import { mkdirSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, need, until } from './harness.mjs';

const link = need('MAVO_LINK');
const tmp = need('MAVO_E2E_TMP');
const shots = need('MAVO_SCREENSHOTS');
mkdirSync(shots, { recursive: true });
const alias = hostname();
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

// The text of the visible terminal, row by row.
const screenText = (page) =>
  page.evaluate(() => {
    const grid = document.querySelector('.tab-pane:not([hidden]) .terminal-grid');
    const term = grid?.mavoTerminal?.widget;
    if (!term) return '';
    const buffer = term.buffer.active;
    const rows = [];
    for (let y = 0; y < term.rows; y++) rows.push(buffer.getLine(buffer.viewportY + y)?.translateToString(true) ?? '');
    return rows.join('\n');
  });

let context;
let page;
let failed = false;
try {
  context = await launchBrowser(join(tmp, 'chromium'), { freshInstall: true });
  page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const continueButton = page.getByRole('button', { name: /^Continue/ });

  // The link opens first-run setup: a name, then the agents found on this computer.
  await page.goto(link);
  await page.getByRole('navigation', { name: 'Setup steps' }).waitFor();
  await page.getByRole('textbox').first().fill('Ada Lovelace');
  await shot(page, '01-name');
  await continueButton.click();
  const claude = page.getByRole('button', { name: /Claude Code/ }).first();
  await claude.waitFor({ timeout: 60_000 });
  if ((await claude.getAttribute('aria-pressed')) !== 'true') await claude.click();
  await shot(page, '02-agents');
  await continueButton.click();

  // This computer is already a machine (scripts/up registered it), so setup can finish without adding one.
  const finish = page.getByRole('button', { name: /^Finish/ });
  await finish.waitFor();
  await until('setup to be ready to finish', async () => finish.isEnabled(), 30_000);
  await shot(page, '03-machines');
  await finish.click();

  // This computer's workspace: its Claude Code tab checks the machine and starts the agent on it.
  const rail = page.getByRole('navigation', { name: 'Machines' });
  const workspace = page.getByRole('region', { name: `Workspace of ${alias}` });
  await workspace.or(rail).first().waitFor({ timeout: 30_000 });
  if (!(await workspace.isVisible())) await rail.getByRole('button', { name: new RegExp(alias) }).first().click();
  await workspace.waitFor();
  const widths = [[420, 860], [1920, 1080], [1280, 800]];
  for (const [width, height] of widths) {
    await page.setViewportSize({ width, height });
    await shot(page, `04-workspace-${width}`);
  }
  const agentTab = page.getByRole('tab', { name: /Claude Code/ });
  await agentTab.waitFor();
  if ((await agentTab.getAttribute('aria-selected')) !== 'true') await agentTab.click();
  let last = '';
  await until('the agent on screen', async () => (last = await screenText(page)).includes('claude-stand-in>'), 90_000)
    .catch((caught) => {
      throw new Error(`${caught.message}\nscreen:\n${last}`);
    });

  // Typing reaches the agent.
  await page.locator('.tab-pane:not([hidden]) .terminal-grid').click();
  await page.keyboard.type('hello there');
  await page.keyboard.press('Enter');
  await until('the agent to answer', async () => (last = await screenText(page)).includes('heard: hello there'));

  for (const [width, height] of widths) {
    await page.setViewportSize({ width, height });
    await until(`the agent at ${width} px`, async () => (await screenText(page)).includes('heard: hello there'));
    await shot(page, `05-agent-${width}`);
  }

  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
  console.log('first-run e2e: ok');
} catch (caught) {
  failed = true;
  console.error('first-run e2e failed:', caught);
  if (page) await shot(page, 'failure').catch(() => {});
} finally {
  if (context) await context.close().catch(() => {});
}
process.exit(failed ? 1 : 0);
