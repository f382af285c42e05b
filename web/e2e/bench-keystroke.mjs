// Keystroke to screen in the real browser: xterm.js's onData to the render that shows the echo, through the
// whole path (client socket, control plane, runner, supervisor, pseudo-terminal and back), in headless Chromium.
// usage: bench-keystroke.mjs URL TOKEN SESSION_ID N PROFILE_DIR
import { launchBrowser } from './harness.mjs';

const [url, token, sessionId, countText, profile] = process.argv.slice(2);
const count = Number(countText) || 200;
const context = await launchBrowser(profile);
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`${url}/#token=${token}`);
  const cont = page.getByRole('button', { name: 'Continue to the workspace' });
  const rail = page.getByRole('navigation', { name: 'Machines' });
  await cont.or(rail).first().waitFor();
  if (await cont.isVisible()) await cont.click();
  await rail.getByRole('button', { name: /bench/ }).first().click();
  await page.getByRole('button', { name: 'New tab' }).click();
  await page.locator('.tab-menu .menu-item').filter({ hasText: /running/ }).first().click();
  await page.locator(`.terminal-grid[data-session-id="${sessionId}"]`).waitFor();
  await page.waitForTimeout(2500);
  const samples = await page.evaluate(async ({ id, n }) => {
    const term = document.querySelector(`.terminal-grid[data-session-id="${id}"]`).mavoTerminal.widget;
    // The echo of a key moves the cursor; a render that shows the cursor moved is the echo on screen.
    const cursor = () => {
      const b = term.buffer.active;
      return `${b.baseY + b.cursorY}:${b.cursorX}`;
    };
    const settle = () => new Promise((r) => setTimeout(r, 300));
    term.input('\r', true);
    await settle();
    const out = [];
    for (let i = 0; i < n; i++) {
      const key = String.fromCharCode(97 + (i % 26));
      const before = cursor();
      const t0 = performance.now();
      await new Promise((resolve, reject) => {
        const limit = setTimeout(() => reject(new Error('no echo within 5 s')), 5000);
        const sub = term.onRender(() => {
          if (cursor() !== before) {
            clearTimeout(limit);
            sub.dispose();
            resolve();
          }
        });
        term.input(key, true);
      });
      out.push(performance.now() - t0);
      // A fresh line now and then keeps the row from wrapping; its echo settles before the next key.
      if (i % 60 === 59) {
        term.input('\r', true);
        await settle();
      }
    }
    return out;
  }, { id: sessionId, n: count });
  samples.sort((a, b) => a - b);
  const pick = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))].toFixed(2);
  console.log(`${'browser: xterm.js onData to render'.padEnd(34)} n=${samples.length}  p50 ${pick(0.5)} ms  p95 ${pick(0.95)} ms  p99 ${pick(0.99)} ms`);
} finally {
  await context.close();
}
