// Time to first render of the shell in headless Chromium, beside a bare React page served the same way.
// Each page is served by its own real control plane; figures are medians over several cold loads.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:net';
import { closeSync, mkdtempSync, openSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const controlPlaneBin = process.env.MAVO_CONTROL_PLANE;
const shellDist = process.env.MAVO_WEB_DIST;
const baselineDist = process.env.MAVO_BASELINE_DIST;
const tmp = process.env.MAVO_BENCH_TMP;
const runs = Number(process.env.MAVO_BENCH_RUNS ?? 10);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function serve(name, dist) {
  const port = await freePort();
  const token = randomBytes(16).toString('hex');
  const log = openSync(join(tmp, `${name}.log`), 'a');
  const child = spawn(controlPlaneBin, [], {
    env: {
      ...process.env,
      CONTROL_PLANE_DATA_DIR: join(tmp, name),
      CONTROL_PLANE_HOST: '127.0.0.1',
      CONTROL_PLANE_PORT: String(port),
      CONTROL_PLANE_TOKEN: token,
      CONTROL_PLANE_WEB_DIR: dist,
    },
    stdio: ['ignore', log, log],
  });
  closeSync(log);
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      const r = await fetch(`${base}/v1/diagnostics`, { headers: { authorization: `Bearer ${token}` } });
      if (r.ok) break;
    } catch {
      // not yet
    }
    if (i > 100) throw new Error(`${name}: control plane did not start`);
    await sleep(100);
  }
  return { base, token, stop: () => child.kill('SIGTERM') };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(url, readySelector) {
  const profile = mkdtempSync(join(tmp, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    // A returning person: setup is already marked finished. The moment the selector first matches is
    // recorded inside the page, so the figure does not include the driver's polling.
    await page.addInitScript((selector) => {
      try {
        localStorage.setItem('mavo.onboardingComplete', 'v1');
      } catch {}
      const seen = () => {
        if (window.__ready === undefined && document.querySelector(selector)) window.__ready = performance.now();
      };
      new MutationObserver(seen).observe(document, { childList: true, subtree: true });
    }, readySelector);
    await page.goto(url);
    await page.waitForSelector(readySelector);
    await page.waitForFunction(() => window.__ready !== undefined);
    return await page.evaluate(() => {
      const paint = performance.getEntriesByName('first-contentful-paint')[0];
      return { fcp: paint ? paint.startTime : NaN, ready: window.__ready };
    });
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

const shell = await serve('shell', shellDist);
const baseline = await serve('baseline', baselineDist);
try {
  const rows = [];
  for (const [name, server, selector] of [
    ['bare React page', baseline, '#ready'],
    ['workspace shell (rail shown)', shell, 'nav[aria-label="Machines"]'],
  ]) {
    const fcp = [];
    const ready = [];
    for (let i = 0; i < runs; i++) {
      const m = await measure(`${server.base}/#token=${server.token}`, selector);
      fcp.push(m.fcp);
      ready.push(m.ready);
    }
    rows.push({ name, fcp: median(fcp), ready: median(ready) });
  }
  console.log(`time to first render, median of ${runs} cold loads (ms):`);
  for (const r of rows) console.log(`  ${r.name.padEnd(32)} first contentful paint ${r.fcp.toFixed(1).padStart(7)}   page ready ${r.ready.toFixed(1).padStart(7)}`);
  // The line bench/run collects: the shell's first render (its rail shown) beside the bare page's.
  const [bare, ours] = rows;
  console.log('@bench ' + JSON.stringify({ figure: 'shell first render (rail shown), loopback', ours: +ours.ready.toFixed(0),
    unit: 'ms', baselineName: 'bare React page', baseline: +bare.ready.toFixed(0), target: '<= 1000',
    note: `median of ${runs} cold loads` }));
} finally {
  shell.stop();
  baseline.stop();
}
