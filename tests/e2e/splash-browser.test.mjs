// The splash and the design system in a real browser (headless chromium),
// served with the same headers as the embedded-asset service.
import { after, before, test as nodeTest } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  SOURCE_DIR,
  artifactPath,
  buildWebAssets,
  launchChromium,
  recordViolations,
  startAssetServer,
} from './splash-support.mjs';
import { emitShellEvent, installFakeShell, shellCallsOf } from './fake-shell.mjs';

// Until the asset pipeline is in the tree there is nothing to serve.
const PIPELINE = existsSync(join(SOURCE_DIR, 'tools/build-assets.mjs'));
const test = (name, body) => nodeTest(name, { skip: PIPELINE ? false : 'no asset pipeline in this tree' }, body);

const VIEWPORT = { width: 1180, height: 780 };
const MIB = 1048576;
let server;
let browser;

before(async () => {
  if (!PIPELINE) return;
  server = await startAssetServer(buildWebAssets(), {
    '/design-specimen.html': join(SOURCE_DIR, 'tests/specimen/design.html'),
  });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openSplash({ shell = false, reducedMotion = 'no-preference' } = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT, reducedMotion });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  const requested = [];
  page.on('request', (request) => requested.push(request.url()));
  await recordViolations(page);
  if (shell) await installFakeShell(page);
  const start = server.requests.length;
  await page.goto(`${server.origin}/startup.html`, { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
  return { context, page, problems, requested, served: () => server.requests.slice(start) };
}

test('the splash loads cleanly with its own fonts only', async () => {
  const { context, page, problems, requested, served } = await openSplash();
  try {
    const state = await page.evaluate(() => ({
      violations: window.__violations,
      cyrillic: document.fonts.check('30px Manrope', 'Запускаем лаунчер'),
      headingFont: getComputedStyle(document.getElementById('heading')).fontFamily,
      activity: getComputedStyle(document.getElementById('startupActivity'), '::after').animationName,
      bar: getComputedStyle(document.getElementById('uiProgress')).display,
      details: getComputedStyle(document.getElementById('details')).display,
      logo: document.querySelector('.startup-brand-mark').naturalWidth,
    }));
    assert.deepEqual(problems, []);
    assert.deepEqual(state.violations, []);
    assert.equal(state.cyrillic, true);
    assert.match(state.headingFont, /^"?Manrope"?/);
    assert.equal(state.activity, 'startup-wait');
    assert.equal(state.bar, 'none');
    assert.equal(state.details, 'none');
    assert.equal(state.logo, 256);
    for (const url of requested) assert.ok(url.startsWith(`${server.origin}/`), `request to ${url}`);
    const fonts = served().filter((p) => p.startsWith('/fonts/')).sort();
    assert.deepEqual([...new Set(fonts)], ['/fonts/manrope-cyrillic.woff2', '/fonts/manrope-latin.woff2']);
    await page.screenshot({ path: artifactPath('splash-browser.png') });
  } finally {
    await context.close();
  }
});

test('without the shell bridge there is no title bar', async () => {
  const { context, page, problems } = await openSplash();
  try {
    const state = await page.evaluate(() => ({
      desktop: document.documentElement.classList.contains('desktop-window'),
      toolbar: getComputedStyle(document.getElementById('windowControls')).display,
      notice: getComputedStyle(document.getElementById('windowControlError')).display,
    }));
    assert.deepEqual(state, { desktop: false, toolbar: 'none', notice: 'none' });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('with the bridge the title bar shows and drives the window', async () => {
  const { context, page, problems } = await openSplash({ shell: true });
  try {
    const bar = await page.evaluate(() => {
      const toolbar = document.getElementById('windowControls');
      const box = toolbar.getBoundingClientRect();
      return {
        desktop: document.documentElement.classList.contains('desktop-window'),
        display: getComputedStyle(toolbar).display,
        height: box.height,
        width: box.width,
      };
    });
    assert.deepEqual(bar, { desktop: true, display: 'flex', height: 24, width: VIEWPORT.width });

    await page.click('#minimizeWindow');
    await page.click('#closeWindow');
    await page.mouse.move(300, 12);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.move(70, 56); // the logo in the brand block
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.move(590, 400); // page content: no drag
    await page.mouse.down();
    await page.mouse.up();
    const calls = await shellCallsOf(page);
    assert.deepEqual(calls, [
      { member: 'event.listen', event: 'launcher-ui-progress' },
      { member: 'currentWindow.minimize' },
      { member: 'currentWindow.close' },
      { member: 'currentWindow.startDragging' },
      { member: 'currentWindow.startDragging' },
    ]);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('progress events render as text, never as markup', async () => {
  const { context, page, problems } = await openSplash({ shell: true });
  try {
    const message = `<img src=x onerror="document.title='x'">Привет`;
    await emitShellEvent(page, 'launcher-ui-progress', { phase: 'ready', message });
    const shown = await page.evaluate(() => ({
      message: document.getElementById('message').textContent,
      heading: document.getElementById('heading').textContent,
      images: document.querySelectorAll('img').length,
      title: document.title,
    }));
    assert.deepEqual(shown, {
      message,
      heading: 'Открываем лаунчер…',
      images: 1,
      title: 'Myrelbrook Launcher',
    });

    await emitShellEvent(page, 'launcher-ui-progress', {
      phase: 'downloading',
      downloaded: 13107200,
      total: 83886080,
      message: 'Скачиваем 1.2.3',
    });
    const download = await page.evaluate(() => {
      const bar = document.getElementById('uiProgress');
      return {
        heading: document.getElementById('heading').textContent,
        text: document.getElementById('uiProgressText').textContent,
        fraction: Math.round((bar.position + Number.EPSILON) * 1000) / 10,
        bar: getComputedStyle(bar).display,
        activity: getComputedStyle(document.getElementById('startupActivity')).display,
      };
    });
    assert.deepEqual(download, {
      heading: 'Скачиваем интерфейс…',
      text: '12.5 из 80.0 МБ',
      fraction: 15.6,
      bar: 'block',
      activity: 'none',
    });
    await page.screenshot({ path: artifactPath('splash-browser-download.png') });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the activity bar stands still with reduced motion', async () => {
  const { context, page } = await openSplash({ reducedMotion: 'reduce' });
  try {
    const animation = await page.evaluate(
      () => getComputedStyle(document.getElementById('startupActivity'), '::after').animationName,
    );
    assert.equal(animation, 'none');
  } finally {
    await context.close();
  }
});

async function specimen(reducedMotion) {
  const context = await browser.newContext({ viewport: VIEWPORT, reducedMotion });
  const page = await context.newPage();
  await page.goto(`${server.origin}/design-specimen.html`, { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
  return { context, page };
}

test('the design system on a specimen page', async () => {
  const { context, page } = await specimen('no-preference');
  try {
    const style = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const css = (id, pseudo) => getComputedStyle($(id), pseudo);
      const selectable = (id) => css(id).userSelect || css(id).webkitUserSelect;
      return {
        accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
        font: getComputedStyle(document.body).fontFamily,
        background: getComputedStyle(document.documentElement).backgroundColor,
        input: $('textInput').getBoundingClientRect().height,
        select: $('selectInput').getBoundingClientRect().height,
        selectArrow: css('selectInput').appearance,
        primary: $('primaryButton').getBoundingClientRect().height,
        primaryBackground: css('primaryButton').backgroundColor,
        headerIcon: $('iconButton').getBoundingClientRect().width,
        modalIcon: document.querySelector('.modal-heading .icon').getBoundingClientRect().width,
        hidden: css('hiddenButton').display,
        check: css('check').accentColor,
        plain: selectable('plainText'),
        inputSelect: selectable('textInput'),
        textarea: selectable('textArea'),
        editable: selectable('editable'),
        transition: css('quietButton').transitionDuration,
        shellPadding: css('shell').paddingTop,
      };
    });
    assert.deepEqual(style, {
      accent: '#ff6b35',
      font: 'Manrope, ui-sans-serif, system-ui, sans-serif',
      background: 'rgb(10, 11, 13)',
      input: 42,
      select: 42,
      selectArrow: 'none',
      primary: 44,
      primaryBackground: 'rgb(255, 107, 53)',
      headerIcon: 44,
      modalIcon: 40,
      hidden: 'none',
      check: 'rgb(255, 107, 53)',
      plain: 'none',
      inputSelect: 'text',
      textarea: 'text',
      editable: 'text',
      transition: '0.15s, 0.15s, 0.15s',
      shellPadding: '28px',
    });

    // Keyboard focus: from the select, Tab reaches the next button.
    await page.focus('#selectInput');
    await page.keyboard.press('Tab');
    const focus = await page.evaluate(() => {
      const element = document.activeElement;
      const s = getComputedStyle(element);
      return { id: element.id, outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`, offset: s.outlineOffset };
    });
    assert.deepEqual(focus, { id: 'quietButton', outline: 'solid 2px rgb(255, 107, 53)', offset: '3px' });

    const desktop = await page.evaluate(() => {
      document.documentElement.classList.add('desktop-window');
      return {
        padding: getComputedStyle(document.getElementById('shell')).paddingTop,
        toolbar: getComputedStyle(document.getElementById('windowControls')).display,
      };
    });
    assert.deepEqual(desktop, { padding: '34px', toolbar: 'flex' });
    await page.screenshot({ path: artifactPath('design-specimen.png') });

    const modal = await page.evaluate(() => {
      const element = document.getElementById('modal');
      const shown = getComputedStyle(element).display;
      element.classList.add('hidden');
      return { shown, hidden: getComputedStyle(element).display };
    });
    assert.deepEqual(modal, { shown: 'flex', hidden: 'none' });
  } finally {
    await context.close();
  }
});

test('the specimen page drops transitions with reduced motion', async () => {
  const { context, page } = await specimen('reduce');
  try {
    const transition = await page.evaluate(() => ({
      button: getComputedStyle(document.getElementById('quietButton')).transitionDuration,
      fill: getComputedStyle(document.querySelector('.progress-fill')).transitionDuration,
    }));
    assert.deepEqual(transition, { button: '0s', fill: '0s' });
  } finally {
    await context.close();
  }
});
