// The launcher interface in a real browser against the stand-in local server:
// a fresh stand-in per test serving a built site, the page opened as the
// launcher opens it, and every policy violation, page error or console error
// counted as a failure. On failure the screenshot and the stand-in's log are
// kept in artifactPath(). Below that, the small page and log helpers the
// interface tests share.
//
//   useChromium();
//   test('…', (t) => withInterface(t, { browser }, async ({ page, standin }) => { … }));
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';

import { readLog, startStandin as spawnStandin, waitFor, writeScenario } from '../../tools/local-server/testing.mjs';
import { installFakeShell } from './fake-shell.mjs';
import { SOURCE_DIR, artifactPath, buildWebAssets, launchChromium, recordViolations } from './splash-support.mjs';

export { artifactPath, launchChromium };

/**
 * The test file's Chromium: useChromium() launches it before the file's first
 * test and closes it after the last. `browser` is a live binding, so tests
 * that import it see the launched browser once their hooks have run.
 */
export let browser = null;
let chromiumHooked = false;
export function useChromium() {
  if (chromiumHooked) return;
  chromiumHooked = true;
  before(async () => {
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
  });
}

export const VIEWPORT = { width: 1180, height: 780 };
export const HARNESS_PAGES = join(SOURCE_DIR, 'tests/e2e/interface-pages');
export const WEB_SOURCES = join(SOURCE_DIR, 'web/src');

const scratch = () => mkdtempSync(join(process.env.MYRELBROOK_TEST_TMP ?? tmpdir(), 'interface-'));

let builtSite = null;
/**
 * The built interface as a folder: the build's own `<build>/web-site` under
 * ctest (MYRELBROOK_BINARY_DIR), else one fresh run of the pipeline per test
 * process. Returns {dir, releaseId}.
 */
export function builtInterface() {
  if (builtSite) return builtSite;
  const given = process.env.MYRELBROOK_BINARY_DIR && join(process.env.MYRELBROOK_BINARY_DIR, 'web-site');
  if (given && existsSync(join(given, 'ui-version.json'))) {
    const { releaseId } = JSON.parse(readFileSync(join(given, 'ui-version.json'), 'utf8'));
    builtSite = { dir: given, releaseId };
  } else {
    const dir = join(scratch(), 'site');
    const { releaseId } = buildWebAssets({ site: dir });
    builtSite = { dir, releaseId };
    process.on('exit', () => rmSync(join(dir, '..'), { recursive: true, force: true }));
  }
  return builtSite;
}

const hex = (bytes) => randomBytes(bytes).toString('hex');

/**
 * A fresh stand-in on 127.0.0.1 (port 0) with its own desktop token, serving
 * `ui.dir` (default: the built interface) with the harness pages and the page
 * sources. `scenario` is merged over that; `world` picks the fixture world.
 */
export async function startStandin({ scenario = {}, world } = {}) {
  const dir = scratch();
  const token = hex(16);
  const instanceId = hex(16);
  const site = builtInterface();
  const ui = { dir: site.dir, sources: WEB_SOURCES, testPages: HARNESS_PAGES, ...(scenario.ui ?? {}) };
  const full = { ...scenario, ui };
  if (world) full.world = world;
  const scenarioPath = writeScenario(join(dir, 'scenario.json'), full);
  const logPath = join(dir, 'standin-log.jsonl');
  const proc = await spawnStandin({
    env: {
      PORT: '0',
      MYRELBROOK_DESKTOP_TOKEN: token,
      MYRELBROOK_DESKTOP_INSTANCE_ID: instanceId,
      STANDIN_SCENARIO: scenarioPath,
      STANDIN_LOG: logPath,
    },
  });
  let port;
  try {
    port = await waitFor(() => {
      if (proc.child.exitCode !== null) throw new Error(`stand-in exited: ${proc.lines.stderr.join('\n')}`);
      const line = proc.lines.stdout.find((l) => /^MYRELBROOK_READY \d+$/.test(l));
      return line && Number(line.split(' ')[1]);
    }, 20000, 'stand-in readiness');
  } catch (error) {
    proc.child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
    throw error;
  }
  const origin = `http://127.0.0.1:${port}`;
  const events = () => readLog(logPath);
  return {
    dir,
    token,
    instanceId,
    port,
    origin,
    releaseId: site.releaseId,
    logPath,
    events,
    /** Logged requests, optionally only those of one path. */
    requests: (path) => events().filter((e) => e.type === 'request' && (path === undefined || e.path === path)),
    /** POST /__test/<name> with a JSON body; resolves to the parsed reply. */
    async control(name, body = {}) {
      const res = await fetch(`${origin}/__test/${name}`, { method: 'POST', body: JSON.stringify(body) });
      const text = await res.text();
      if (!res.ok) throw new Error(`/__test/${name}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    /** Sends the events as default-type messages in one write. */
    emit(...events) {
      return this.control('emit', { events });
    },
    /** The replies the stand-in holds now: [{route, …}]. */
    async held() {
      return (await (await fetch(`${origin}/__test/held`)).json()).held;
    },
    /** Ends the open event streams, optionally with a `retry:` hint first. */
    dropStream(retryMs) {
      return this.control('drop-stream', retryMs === undefined ? {} : { retryMs });
    },
    async close() {
      if (proc.child.exitCode === null && proc.child.signalCode === null) {
        proc.child.stdin.end();
        const gone = await Promise.race([proc.exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
        if (!gone) {
          proc.child.kill('SIGKILL');
          await proc.exited;
        }
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * A `prepare` for openInterface: Playwright's clock installed and paused
 * before the page loads, so the page's timers fire only when the test runs
 * the clock (runFor) however long the machine takes meanwhile.
 */
export async function pausedClock(page) {
  const start = new Date('2026-06-01T12:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1000));
}

const slug = (text) => text.replace(/[^A-Za-z0-9а-яА-Я]+/g, '-').replace(/^-|-$/g, '').slice(0, 80) || 'test';

/**
 * Opens a fresh browser context (1180 × 780) on the stand-in. `path` is the
 * real page ("/", opened with the desktop token so the cookie is set as in the
 * launcher) or a harness page name ("stream" → /__test/page/stream, with the
 * cookie set directly). `shell`: options of the fake bridge, or false.
 * `allowFailures`: patterns of "STATUS METHOD /path" for failed replies the
 * test provokes on purpose; every other reply of 400 or more is a problem.
 * `contextOptions` go to the new context (permissions, say); `prepare(page)`
 * runs before the page is opened.
 */
export async function openInterface(browser, standin, { path = '/', shell = false, allowFailures = [], contextOptions = {}, prepare } = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT, ...contextOptions });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // The browser's own line for a failed reply names no address: the reply is checked below.
    if (/^Failed to load resource: the server responded with a status of \d+/.test(message.text())) return;
    problems.push(`console error: ${message.text()}`);
  });
  page.on('response', (response) => {
    if (response.status() < 400) return;
    const request = response.request();
    const line = `${response.status()} ${request.method()} ${new URL(response.url()).pathname}`;
    if (!allowFailures.some((pattern) => pattern.test(line))) problems.push(`failed reply: ${line}`);
  });
  await recordViolations(page);
  if (shell) await installFakeShell(page, shell === true ? {} : shell);
  // Before the page loads: Playwright's clock, for one.
  if (prepare) await prepare(page);
  let url;
  if (path === '/') {
    url = `${standin.origin}/?desktop_token=${standin.token}`;
  } else {
    await context.addCookies([{ name: 'myrelbrook_desktop', value: standin.token, url: standin.origin }]);
    url = `${standin.origin}/__test/page/${path}`;
  }
  try {
    await page.goto(url, { waitUntil: 'load' });
  } catch (error) {
    await context.close().catch(() => {});
    throw error;
  }
  const violations = () => page.evaluate(() => window.__violations).catch(() => []);
  return { context, page, problems, violations };
}

/**
 * Runs `body` with a fresh stand-in and page; fails on any problem the page
 * showed; keeps a screenshot and the stand-in log when anything failed.
 * Options: browser (required), scenario, world, path, shell, allowFailures,
 * and `ready(page)`, awaited once the page has loaded and before `body`.
 */
export async function withInterface(t, options, body) {
  const standin = await startStandin(options);
  let opened = null;
  try {
    opened = await openInterface(options.browser, standin, options);
    if (options.ready) await options.ready(opened.page);
    const result = await body({ standin, ...opened });
    assert.deepEqual(await opened.violations(), [], 'policy violations');
    assert.deepEqual(opened.problems, [], 'page errors or console errors');
    return result;
  } catch (error) {
    const name = slug(t?.name ?? 'interface');
    if (opened) await opened.page.screenshot({ path: artifactPath(`${name}.png`) }).catch(() => {});
    try {
      copyFileSync(standin.logPath, artifactPath(`${name}-standin.jsonl`));
    } catch {
      // No log yet: the stand-in never wrote one.
    }
    throw error;
  } finally {
    await opened?.context.close().catch(() => {});
    await standin.close();
  }
}

// Page helpers. Selectors name one element (ids, mostly).

/** The element's text; waits for it to be there. */
export const textOf = (page, selector) => page.locator(selector).textContent();

/** Waits until the element's text is `expected`, or matches it when a RegExp. */
export const waitText = (page, selector, expected) =>
  page.waitForFunction(
    ([s, e]) => {
      const text = document.querySelector(s)?.textContent ?? '';
      return e instanceof Object ? new RegExp(e.source).test(text) : text === e;
    },
    [selector, expected instanceof RegExp ? { source: expected.source } : expected],
  );

/** Whether the element carries the class `hidden`. */
export const hidden = (page, selector) => page.$eval(selector, (node) => node.classList.contains('hidden'));
export const shown = async (page, selector) => !(await hidden(page, selector));
export const waitShown = (page, selector) =>
  page.waitForFunction((s) => !document.querySelector(s).classList.contains('hidden'), selector);

/** A harness page has set itself up: <html data-harness="ready">. */
export const harnessReady = (page) => page.waitForSelector('html[data-harness="ready"]', { state: 'attached' });

/** A `ready` for withInterface: waits until the harness page sets window[name] to true. */
export const windowFlag = (name) => (page) => page.waitForFunction((n) => window[n] === true, name);

/** The real page's main screen is usable: builds listed and the play button enabled. */
export const mainReady = (page) =>
  page.waitForFunction(
    () => document.querySelectorAll('#profileMenu .profile-option').length > 0 && !document.querySelector('#play').disabled,
  );

export async function openSettings(page) {
  await page.click('#settingsButton');
  await waitText(page, '#settingsDescription', 'Всё для следующего запуска — в одном окне.');
}

// Stand-in log helpers.

/** Polls `check` (the stand-in's log, mostly) until it answers something. */
export const until = (check, what, timeoutMs = 15000) => waitFor(check, timeoutMs, what);

/** A logged request's JSON body, or null when it had none. */
export const bodyOf = (entry) => (typeof entry.body === 'string' && entry.body ? JSON.parse(entry.body) : null);

/** API requests in the order the stand-in got them, the event stream left out: [{line, body}]. */
export const apiCalls = (standin) =>
  standin
    .requests()
    .filter((e) => e.path.startsWith('/api/') && e.path !== '/api/events')
    .map((e) => ({ line: `${e.method} ${e.path}`, body: bodyOf(e) }));
/** The same as "METHOD /path" lines. */
export const apiLines = (standin) => apiCalls(standin).map((c) => c.line);

/** The logged reply to a logged request (`log` is a stand-in or a launcher run). */
export const replyTo = (log, request) => log.events().find((e) => e.type === 'reply' && e.id === request.id);

/**
 * A world's skins area: `skins` painted textures with distinct skin colours
 * (`colour`, then every `step` on), named `texture`0…, and `players` players
 * named `player`0…, player i wearing texture i % skins.
 */
export function paintedSkins(players, skins, { colour, step, texture, player }) {
  const textures = {};
  const colours = [];
  for (let i = 0; i < skins; i++) {
    const skin = `#${(colour + i * step).toString(16).slice(-6)}`;
    colours.push(skin);
    textures[`${texture}${i}`] = { skin, hair: '#101010', eyes: '#2040a0', shirt: '#308030', pants: '#303080' };
  }
  const map = {};
  for (let i = 0; i < players; i++) map[`${player}${i}`] = `${texture}${i % skins}`;
  return { area: { textures, players: map }, colours, names: Object.keys(map) };
}
