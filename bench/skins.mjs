// Skin figure and player heads in headless Chromium (software raster) against
// the stand-in local server: prints one table of figures with their goals.
import { join } from 'node:path';

import { launchChromium, openInterface, startStandin } from '../tests/e2e/interface-support.mjs';
import { printFigures } from './figure-table.mjs';
import { SOURCE_DIR } from '../tests/e2e/splash-support.mjs';
import { skinFixture } from '../tools/local-server/skin-fixtures.mjs';

const FRAME_BUDGET = 1000 / 30;
const CADENCE_MS = Number(process.env.SKIN_BENCH_CADENCE_MS ?? 3000);

// Skins painted by the stand-in: n distinct textures and players wearing them.
// `seed` keeps the textures of two runs apart, so no image comes from the page's cache.
function skinsArea(players, skins, seed) {
  const textures = {};
  for (let i = 0; i < skins; i++) {
    const colour = `#${(seed + i * 4099).toString(16).padStart(6, '0').slice(-6)}`;
    textures[`bench${i}`] = { skin: colour, hair: '#201010', eyes: '#2040a0', shirt: '#308030', pants: '#303080' };
  }
  const map = {};
  for (let i = 0; i < players; i++) map[`bench_player${i}`] = `bench${i % skins}`;
  return { textures, players: map };
}

const names = (count) => Array.from({ length: count }, (_, i) => `bench_player${i}`);
const fmt = (value, digits = 2) => (Number.isFinite(value) ? value.toFixed(digits) : String(value));

const browser = await launchChromium();
const standin = await startStandin({ scenario: { ui: { testPages: join(SOURCE_DIR, 'bench/skin-pages') } }, world: 'local' });
const rows = [];
try {
  const { page, context } = await openInterface(browser, standin, { path: 'skin-bench' });
  await page.waitForFunction(() => window.skinBenchReady === true);
  const classic = `/api/player-skins/${skinFixture('classic').sha256}.png`;

  const drawn = await page.evaluate((url) => window.skinBench.drawTimes(url, 300), classic);
  rows.push(['draw(), 64×64 classic, median of 300', `${fmt(drawn.median)} ms`, fmt(drawn.median / FRAME_BUDGET, 3), '≤ 0.06']);
  rows.push(['draw(), 64×64 classic, p95 of 300', `${fmt(drawn.p95)} ms`, fmt(drawn.p95 / FRAME_BUDGET, 3), '≤ 0.12']);
  const built = await page.evaluate(() => window.skinBench.buildTimes(30));
  rows.push(['atlas + geometry, one 64×64 texture', `${fmt(built.median)} ms`, fmt(built.median / FRAME_BUDGET, 3), '≤ 0.3']);

  const idle = await page.evaluate((ms) => window.skinBench.cadence('idle', ms), CADENCE_MS);
  rows.push(['draws per second, active and idle ÷ 30', fmt(idle, 1), fmt(idle / 30, 3), '0.93–1.03']);
  const drag = await page.evaluate((ms) => window.skinBench.cadence('drag', ms), CADENCE_MS);
  rows.push(['draws per second, dragging ÷ 60', fmt(drag, 1), fmt(drag / 60, 3), '≤ 1.02']);
  const inactive = await page.evaluate((ms) => window.skinBench.cadence('inactive', ms), CADENCE_MS);
  rows.push(['draws per second, inactive', fmt(inactive, 1), fmt(inactive, 1), '0']);
  await context.close();

  // A hidden page, as the skin panel sees it.
  const hiddenPage = await openInterface(browser, standin, { path: 'skin-bench' });
  await hiddenPage.page.addInitScript(() => {
    Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => true });
  });
  await hiddenPage.page.reload({ waitUntil: 'load' });
  await hiddenPage.page.waitForFunction(() => window.skinBenchReady === true);
  await hiddenPage.page.evaluate((url) => window.skinBench.drawTimes(url, 1), classic);
  const hidden = await hiddenPage.page.evaluate((ms) => window.skinBench.cadence('idle', ms), CADENCE_MS);
  rows.push(['draws per second, hidden page', fmt(hidden, 1), fmt(hidden, 1), '0']);
  await hiddenPage.context.close();

  // Heads: 40 players wearing 5 skins, then 200 distinct skins.
  const heads = await openInterface(browser, standin, { path: 'skin-bench' });
  await heads.page.waitForFunction(() => window.skinBenchReady === true);
  await standin.control('fixture', { world: { skins: skinsArea(40, 5, 0x100000) } });
  const textureRequests = () => standin.requests().filter((e) => e.path.startsWith('/api/player-skins/'));
  const before = textureRequests().length;
  await heads.page.evaluate((list) => window.skinBench.heads(list), names(40));
  const shared = textureRequests().slice(before);
  rows.push(['head texture requests per distinct skin (40 players, 5 skins)', String(shared.length), fmt(shared.length / 5, 2), '1.0']);

  await standin.control('fixture', { world: { skins: skinsArea(200, 200, 0x800000) } });
  // Slow textures, so the loader's limit on requests in flight shows.
  await standin.control('fixture', { route: 'GET /api/player-skins/:sha256.png', times: 200, delayMs: 20 });
  await heads.page.evaluate(() => window.skinBench.freshHeads());
  const mark = textureRequests().length;
  const size = await heads.page.evaluate((list) => window.skinBench.heads(list), names(200));
  const many = textureRequests().slice(mark);
  const peak = Math.max(0, ...many.map((e) => e.inFlight ?? 0));
  rows.push(['head textures in flight, peak', String(peak), String(peak), '≤ 4']);
  rows.push(['texture map entries after 200 distinct skins', String(size), `${fmt((size * 64 * 64 * 4) / 1048576, 2)} MiB`, '128 (≤ 2 MiB)']);
  rows.push(['head texture requests for 200 distinct skins', String(many.length), fmt(many.length / 200, 2), '1.0']);
  await heads.context.close();
} finally {
  await standin.close();
  await browser.close();
}

console.log('skin figure and heads (headless Chromium, software raster; ratios of the 33.3 ms frame at 30 fps)');
printFigures(rows);
