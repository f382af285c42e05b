// End to end: the layout at phone, laptop and wide widths against the real control plane and runner, with a
// machine listening on many ports; and a wrong token in the link, then the right one pasted in the same tab.
// Every process and socket started here is ended here.
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { launchBrowser, need, openMachine, Processes, startWorkspace, until } from './harness.mjs';

const tmp = need('MAVO_E2E_TMP');
const shots = need('MAVO_SCREENSHOTS');
const tmuxDir = need('TMUX_TMPDIR');
mkdirSync(shots, { recursive: true });
const processes = new Processes(tmp);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

const PORTS = 10;

function listen() {
  return new Promise((resolve, reject) => {
    const server = createServer((socket) => socket.destroy());
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The boxes of the strip's parts, in viewport pixels; tabs scrolled out of their strip do not count.
async function stripBoxes(page) {
  return page.evaluate(() => {
    const box = (el, name) => {
      const r = el.getBoundingClientRect();
      return { name, left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    };
    const strip = document.querySelector('.tab-strip');
    if (!strip) return null;
    const parts = [];
    for (const el of strip.children) {
      if (el.hidden || getComputedStyle(el).display === 'none') continue;
      if (el.classList.contains('port-chips')) {
        for (const chip of el.children) parts.push(box(chip, `chip ${chip.textContent.trim()}`));
      } else {
        parts.push(box(el, el.className || el.tagName));
      }
    }
    const tabs = document.querySelector('.tabs:not([hidden])');
    const active = document.querySelector('.tabs:not([hidden]) .tab.active');
    const chips = document.querySelector('.port-chips');
    return {
      viewport: { width: window.innerWidth, height: window.innerHeight },
      parts,
      tabs: tabs && box(tabs, 'tabs'),
      active: active && box(active, 'active tab'),
      activeTitle: active?.querySelector('.tab-title')?.textContent ?? null,
      activeTitleClipped: active ? (() => {
        const t = active.querySelector('.tab-title');
        return t.scrollWidth > t.clientWidth + 1;
      })() : null,
      chipsBox: chips && box(chips, 'port chips'),
      chipsOverflow: chips ? chips.scrollWidth > chips.clientWidth + 1 : false,
    };
  });
}

const intersects = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
const inside = (a, v) => a.left >= -0.5 && a.top >= -0.5 && a.right <= v.width + 0.5 && a.bottom <= v.height + 0.5;

function checkStrip(width, found) {
  if (!found) throw new Error(`${width}px: no tab strip`);
  const problems = [];
  for (const p of found.parts) {
    if (p.width === 0) continue;
    if (!inside(p, found.viewport)) problems.push(`${p.name} leaves the window (${Math.round(p.left)}–${Math.round(p.right)})`);
  }
  for (let i = 0; i < found.parts.length; i++) {
    for (let j = i + 1; j < found.parts.length; j++) {
      const [a, b] = [found.parts[i], found.parts[j]];
      if (a.width && b.width && intersects(a, b)) problems.push(`${a.name} overlaps ${b.name}`);
    }
  }
  if (found.chipsOverflow) problems.push('port chips are cut off');
  if (found.tabs && found.active) {
    if (found.active.width < 100) problems.push(`active tab is ${Math.round(found.active.width)}px wide`);
    if (found.active.left < found.tabs.left - 2 || found.active.right > found.tabs.right + 2) problems.push('active tab is scrolled out of sight');
    if (found.activeTitleClipped) problems.push(`active tab title "${found.activeTitle}" is clipped`);
  }
  if (problems.length) throw new Error(`${width}px: ${problems.join('; ')}`);
}

const servers = [];
const contexts = [];
let failed = false;
try {
  for (let i = 0; i < PORTS; i++) servers.push(await listen());
  const ours = servers.map((s) => s.address().port);
  const ws = await startWorkspace({
    controlPlaneBin: need('MAVO_CONTROL_PLANE'), runnerBin: need('MAVO_RUNNER'), webDist: need('MAVO_WEB_DIST'), tmp, tmuxDir, processes,
  });
  const cpPort = Number(new URL(ws.base).port);
  await until('the runner to report the listening ports', async () => {
    const runner = (await ws.api('GET', '/v1/runners')).runners.find((r) => r.hostId === ws.host.id);
    return runner && ours.every((p) => runner.listening?.includes(p));
  }, 40_000);

  const context = await launchBrowser(join(tmp, 'chromium'));
  contexts.push(context);
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleErrors = [];
  page.on('pageerror', (e) => consoleErrors.push(String(e)));

  // A laptop window: the workspace with three tabs and the machine's ports.
  await page.setViewportSize({ width: 1280, height: 800 });
  await openMachine(page, ws.base, ws.token, 'e2e-machine');
  for (const kind of ['Terminal', 'Terminal', 'Editor']) {
    await page.getByRole('button', { name: 'New tab' }).click();
    await page.getByRole('menuitem', { name: kind, exact: true }).click();
  }
  await until('four tabs', async () => (await page.getByRole('tab').count()) === 4);
  await page.locator('.port-chips .ports-menu-button').waitFor();
  if (await page.locator(`.port-chip[data-port="${cpPort}"]`).count()) throw new Error(`the control plane's own port ${cpPort} is offered`);

  // Every width from a small phone to a wide screen: nothing in the strip overlaps or leaves the window.
  for (const width of [360, 420, 560, 721, 900, 1024, 1280, 1440, 1920, 2560]) {
    await page.setViewportSize({ width, height: 800 });
    await page.waitForTimeout(50);
    try {
      await until(`a settled strip at ${width}px`, async () => {
        checkStrip(width, await stripBoxes(page));
        return true;
      }, 5_000);
    } catch (caught) {
      await shot(page, `layout-failed-${width}`);
      console.error(JSON.stringify(await stripBoxes(page)));
      throw caught;
    }
  }

  await page.setViewportSize({ width: 1280, height: 800 });
  await until('the strip at 1280px', async () => (checkStrip(1280, await stripBoxes(page)), true), 5_000);
  await shot(page, 'layout-1280-workspace');
  // The folded ports open as one menu whose chips still forward.
  await page.locator('.ports-menu-button').click();
  await page.getByRole('menu', { name: 'More ports' }).waitFor();
  await shot(page, 'layout-1280-ports-menu');
  await page.keyboard.press('Escape');
  await page.getByRole('menu', { name: 'More ports' }).waitFor({ state: 'detached' });
  await page.getByRole('region', { name: 'Workspace of e2e-machine' }).waitFor();

  // The agent tab's tool check against a machine without SSH ends in an outcome, not a spinner.
  await page.getByRole('tab', { name: /Claude Code/ }).click();
  const pane = page.locator('.tab-pane:not([hidden])');
  await pane.getByRole('button', { name: 'Try again' }).or(pane.locator('.terminal-grid')).or(pane.getByText(/Sign in to/))
    .first().waitFor({ timeout: 100_000 });
  await shot(page, 'layout-1280-agent-tab');

  await page.setViewportSize({ width: 1920, height: 1080 });
  await until('the strip at 1920px', async () => (checkStrip(1920, await stripBoxes(page)), true), 5_000);
  await shot(page, 'layout-1920-workspace');

  // Phone width: the rail is folded away, one tab shows with a menu of the others, the terminal fits its pane.
  await page.setViewportSize({ width: 420, height: 860 });
  await until('the strip at 420px', async () => (checkStrip(420, await stripBoxes(page)), true), 5_000);
  if (await page.getByRole('navigation', { name: 'Machines' }).isVisible()) throw new Error('the rail stays open at 420px');
  await page.getByRole('button', { name: /^Tabs: / }).click();
  await page.getByRole('menu', { name: 'Open tabs' }).getByRole('menuitemradio', { name: 'Terminal 2' }).or(
    page.getByRole('menu', { name: 'Open tabs' }).getByRole('menuitemradio').nth(1)).first().click();
  const grid = page.locator('.tab-pane:not([hidden]) .terminal-grid');
  await grid.waitFor({ timeout: 20_000 });
  await until('the terminal to fit its pane', async () => {
    const fit = await page.evaluate(() => {
      const g = document.querySelector('.tab-pane:not([hidden]) .terminal-grid');
      const term = g?.mavoTerminal?.widget;
      const screen = g?.querySelector('.xterm-screen');
      if (!term || !screen) return null;
      return { cols: term.cols, screen: screen.getBoundingClientRect().width, grid: g.getBoundingClientRect().width };
    });
    return fit && fit.cols >= 30 && fit.screen <= fit.grid + 1 && fit.screen > fit.grid * 0.8;
  }, 10_000);
  await shot(page, 'layout-420-workspace');
  await page.getByRole('button', { name: 'Show machines' }).click();
  const rail = page.getByRole('navigation', { name: 'Machines' });
  await rail.waitFor();
  await shot(page, 'layout-420-rail');
  await page.getByRole('button', { name: 'Close the machines list' }).click({ position: { x: 400, y: 400 } });
  await rail.waitFor({ state: 'detached' });

  // The home at phone width: cards stack inside the window.
  await page.getByRole('button', { name: 'Show machines' }).click();
  await rail.getByRole('button', { name: 'Mavo' }).click();
  await page.getByRole('region', { name: 'Machines home' }).waitFor();
  const cards = await page.locator('.cards > *').evaluateAll((els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
  }));
  for (const c of cards) if (!inside(c, { width: 420, height: 100_000 })) throw new Error(`a card leaves the window: ${JSON.stringify(c)}`);
  await shot(page, 'layout-420-home');

  // Settings at phone width: rows wrap by words, never a name broken into letters.
  await page.getByRole('button', { name: 'Show machines' }).click();
  await rail.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('region', { name: 'Coding agents' }).waitFor();
  const narrowest = await page.locator('.agent-label, .settings-section h2').evaluateAll((els) =>
    Math.min(...els.map((e) => e.getBoundingClientRect().width / Math.max(1, e.textContent.trim().split(/\s+/)[0].length))));
  if (narrowest < 5) throw new Error(`a settings label is squeezed to ${narrowest.toFixed(1)}px a letter`);
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  if (wide > 421) throw new Error(`settings are ${wide}px wide at 420px`);
  await shot(page, 'layout-420-settings');

  // A wrong token: dropped at once, the link screen says so, and the right link in the address bar opens the
  // workspace without a reload.
  const other = await context.newPage();
  await other.setViewportSize({ width: 1280, height: 800 });
  await other.goto(`${ws.base}/#token=wrong-${ws.token.slice(0, 8)}`);
  await other.getByText('That token was not accepted', { exact: false }).waitFor({ timeout: 15_000 });
  if (await other.getByText('Reconnecting…').count()) throw new Error('a refused token shows Reconnecting…');
  const kept = await other.evaluate(() => sessionStorage.getItem('mavo.controlToken'));
  if (kept !== null) throw new Error('the refused token is kept for the tab');
  const form = await other.evaluate(() => {
    const label = document.querySelector('.token-form label').getBoundingClientRect();
    const field = document.querySelector('.token-form input').getBoundingClientRect();
    return { labelBottom: label.bottom, fieldTop: field.top, fieldWidth: field.width, labelLeft: label.left, fieldLeft: field.left };
  });
  if (form.fieldTop < form.labelBottom - 0.5 || Math.abs(form.labelLeft - form.fieldLeft) > 1 || form.fieldWidth < 250) {
    throw new Error(`the token form is laid out badly: ${JSON.stringify(form)}`);
  }
  await shot(other, 'layout-token-refused');
  await other.evaluate(() => {
    window.mavoSamePage = true;
  });
  await other.evaluate((token) => {
    window.location.hash = `token=${token}`;
  }, ws.token);
  await other.getByRole('navigation', { name: 'Machines' }).waitFor({ timeout: 15_000 });
  if (!(await other.evaluate(() => window.mavoSamePage === true))) throw new Error('the page reloaded');
  if ((await other.evaluate(() => window.location.hash)) !== '') throw new Error('the token stays in the address bar');
  await shot(other, 'layout-token-accepted');

  if (consoleErrors.length) throw new Error(`page errors: ${consoleErrors.join('\n')}`);
  console.log('layout and token: ok');
} catch (caught) {
  failed = true;
  console.error(caught);
} finally {
  for (const context of contexts) await context.close().catch(() => {});
  await processes.stopAll();
  for (const server of servers) server.close();
}
process.exit(failed ? 1 : 0);
