// Settings screen with real timers in headless Chromium against the stand-in:
// JVM preview requests per keystroke burst, the delay from the last key to
// the request, superseded previews closed, and the Discord status poll rate.
// Prints one table of figures with their goals.
import { launchChromium, openInterface, startStandin } from '../tests/e2e/interface-support.mjs';
import { printFigures } from './figure-table.mjs';

const BURSTS = 10;
const KEYS = 5;
const KEY_GAP_MS = 50;
const POLL_WINDOW_MS = 30000;
const QUIET_WINDOW_MS = 15000;
const PREVIEW_ROUTE = 'POST /api/profiles/:profileId/jvm-arguments';
const fmt = (value, digits = 2) => (Number.isFinite(value) ? value.toFixed(digits) : String(value));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(check, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out');
    await sleep(10);
  }
}

const browser = await launchChromium();
const standin = await startStandin({ world: 'local' });
const rows = [];
try {
  const { page, context } = await openInterface(browser, standin);
  await page.waitForFunction(() => document.querySelectorAll('#profileMenu .profile-option').length > 0);
  await page.click('#settingsButton');
  await page.waitForFunction(() => !document.querySelector('#settingsForm').classList.contains('hidden'));
  // Replies held back long enough for the next burst to supersede them.
  await standin.control('fixture', { world: { settings: { previewDelayMs: 1500 } } });
  await page.click('#settingsTabJvm');
  await page.fill('[name=javaPath]', 'managed');
  await page.evaluate(() => {
    document.querySelector('#customJvmArguments').addEventListener('input', () => {
      window.lastInputAt = performance.timeOrigin + performance.now();
    });
  });
  const previews = () => standin.events().filter((e) => e.type === 'request' && e.route === PREVIEW_ROUTE);
  const aborted = () => standin.events().filter((e) => e.type === 'aborted' && e.route === PREVIEW_ROUTE);
  await sleep(2000);
  const before = previews().length;
  const abortedBefore = aborted().length;
  const delays = [];
  await page.focus('#customJvmArguments');
  for (let b = 0; b < BURSTS; b += 1) {
    const seen = previews().length;
    await page.keyboard.press('End');
    await page.keyboard.type(b === 0 ? '\n-Dbench=' : 'x', { delay: 0 });
    for (let k = 1; k < KEYS; k += 1) {
      await sleep(KEY_GAP_MS);
      await page.keyboard.type('y');
    }
    const request = await until(() => previews()[seen]);
    const last = await page.evaluate(() => window.lastInputAt);
    delays.push(request.at - last);
    await sleep(100);
  }
  await sleep(2500);
  const sent = previews().length - before;
  const closed = aborted().length - abortedBefore;
  rows.push(['preview requests per burst of 5 keys', `${sent} / ${BURSTS}`, fmt(sent / BURSTS), '1.0']);
  const meanDelay = delays.reduce((a, b) => a + b, 0) / delays.length;
  rows.push(['last key to request ÷ 250 ms (mean)', `${fmt(meanDelay, 0)} ms`, fmt(meanDelay / 250), '0.8–1.2']);
  rows.push(['last key to request ÷ 250 ms (max)', `${fmt(Math.max(...delays), 0)} ms`, fmt(Math.max(...delays) / 250), '0.8–1.2']);
  rows.push(['superseded previews closed by the page', `${closed} / ${sent - 1}`, fmt(closed / Math.max(1, sent - 1)), '1.0']);

  const presence = () => standin.events().filter((e) => e.type === 'request' && e.path === '/api/discord-presence').length;
  await page.click('#settingsTabDiscord');
  let start = presence();
  await sleep(POLL_WINDOW_MS);
  const shown = presence() - start;
  const perMinute = (shown * 60000) / POLL_WINDOW_MS;
  rows.push(['Discord requests per minute, tab shown, ÷ 12', `${fmt(perMinute, 1)}`, fmt(perMinute / 12), '1.0 ± 1 request']);
  await page.click('#settingsTabGeneral');
  start = presence();
  await sleep(QUIET_WINDOW_MS);
  rows.push(['Discord requests, other tab shown', String(presence() - start), '', '0']);
  await page.click('#settingsTabDiscord');
  await page.click('#cancelSettings');
  start = presence();
  await sleep(QUIET_WINDOW_MS);
  rows.push(['Discord requests, screen closed', String(presence() - start), '', '0']);
  await context.close();
} finally {
  await browser.close();
  await standin.close();
}

printFigures(rows);
