// Main screen drawing in headless Chromium against the stand-in local server:
// progress events coalesced into draws, the transfer detail's DOM churn, and
// identical content refreshes. Prints one table of figures with their goals.
import { join } from 'node:path';

import { launchChromium, openInterface, startStandin } from '../tests/e2e/interface-support.mjs';
import { printFigures } from './figure-table.mjs';
import { SOURCE_DIR } from '../tests/e2e/splash-support.mjs';

const EVENTS = 1000;
const BURSTS = 20;
const REFRESHES = 100;
const fmt = (value, digits = 3) => (Number.isFinite(value) ? value.toFixed(digits) : String(value));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const browser = await launchChromium();
const standin = await startStandin({ scenario: { ui: { testPages: join(SOURCE_DIR, 'bench/main-screen-pages') } }, world: 'local' });
const rows = [];
try {
  const { page, context } = await openInterface(browser, standin, { path: 'main-screen-bench' });
  await page.waitForFunction(() => window.mainBenchReady === true);
  await page.evaluate(() => window.mainBench.start());
  await page.waitForFunction(() => window.mainBench.state.profile !== undefined);
  await page.evaluate(() => window.mainBench.resetProgress());

  // 1000 downloading events of one operation within about a second: one path
  // and byte count, so the subject text stays; the count and the rate move.
  const op = { type: 'repair-progress', profileId: 'vanilla-1.20.1', operationId: 'bench', phase: 'downloading', path: 'mods/bench-mod.jar', total: EVENTS, totalBytes: EVENTS * 4096 };
  await standin.emit({ type: 'repair-start', profileId: op.profileId, operationId: op.operationId });
  const perBurst = EVENTS / BURSTS;
  for (let b = 0; b < BURSTS; b += 1) {
    const events = [];
    for (let i = 0; i < perBurst; i += 1) {
      const n = b * perBurst + i + 1;
      events.push({ ...op, completed: n, bytes: 2048 * 4096, bytesPerSecond: 4096 * (1000 + (n % 7)) });
    }
    await standin.emit(...events);
    await sleep(1000 / BURSTS);
  }
  await sleep(300);
  const p = await page.evaluate(() => window.mainBench.progress());
  rows.push(['renderProgress calls per event', `${p.calls} / ${EVENTS}`, fmt(p.calls / EVENTS), '≤ 0.021']);
  rows.push(['#detail childList mutations per event', `${p.detail} / ${EVENTS}`, fmt(p.detail / EVENTS, 4), '≤ 0.001']);
  rows.push(['path span text writes, constant path and bytes', String(p.pathWrites), String(p.pathWrites), '1']);
  rows.push(['mean time per renderProgress', `${fmt(p.ms / Math.max(1, p.calls))} ms`, '', '']);

  const r = await page.evaluate((n) => window.mainBench.refreshes(n), REFRESHES);
  for (const id of ['profileMenu', 'servers', 'news']) {
    rows.push([`#${id} childList mutations per identical refresh`, `${r[id]} / ${REFRESHES}`, fmt(r[id] / REFRESHES), '0']);
  }
  rows.push(['time per refresh (builds + content)', `${fmt(r.ms / REFRESHES, 2)} ms`, '', '']);
  await context.close();
} finally {
  await browser.close();
  await standin.close();
}

printFigures(rows);
