import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { FakeEvent, loadHtml } from '../fake-dom.mjs';

const PAGE = new URL('../../../web/startup.html', import.meta.url);
const flush = () => new Promise((resolve) => setImmediate(resolve));

test('splash markup keeps the ids the native side and the scripts use', () => {
  const document = loadHtml(PAGE);
  const html = document.documentElement;
  assert.equal(html.getAttribute('lang'), 'ru');
  assert.equal(document.querySelectorAll('title')[0].textContent, 'Myrelbrook Launcher');
  assert.deepEqual(
    document.querySelectorAll('link').map((l) => [l.getAttribute('rel'), l.getAttribute('href')]),
    [
      ['stylesheet', 'startup.css'],
      ['stylesheet', 'window-controls.css'],
    ],
  );
  const mains = document.querySelectorAll('main');
  assert.equal(mains.length, 1);
  assert.equal(mains[0].getAttribute('aria-busy'), 'true');
  for (const id of ['heading', 'message', 'startupActivity', 'uiProgress', 'uiProgressText', 'details']) {
    assert.equal(document.getElementById(id)?.parentNode, mains[0], id);
  }
  assert.equal(document.getElementById('uiProgress').hidden, true);
  assert.equal(document.getElementById('uiProgressText').hidden, true);
  assert.equal(document.getElementById('details').textContent, '');

  const body = document.body;
  const toolbar = body.children[0];
  assert.equal(toolbar.id, 'windowControls');
  assert.equal(toolbar.getAttribute('role'), 'toolbar');
  assert.equal(toolbar.getAttribute('aria-label'), 'Управление окном');
  assert.deepEqual(
    toolbar.children.map((c) => c.id || c.getAttribute('class')),
    ['window-drag', 'minimizeWindow', 'closeWindow'],
  );
  assert.equal(toolbar.children[0].hasAttribute('data-window-drag'), true);
  assert.equal(body.children[1].id, 'windowControlError');
  assert.equal(body.children[1].getAttribute('role'), 'alert');

  const brand = document.querySelectorAll('header')[0];
  assert.equal(brand.hasAttribute('data-window-drag'), true);
  assert.equal(brand.getAttribute('aria-label'), 'Myrelbrook Launcher');
  const logo = brand.querySelectorAll('img')[0];
  assert.equal(logo.getAttribute('src'), 'myrelbrook-logo.png');
  assert.equal(logo.getAttribute('alt'), '');
  assert.equal(logo.getAttribute('draggable'), 'false');

  const scripts = document.querySelectorAll('script');
  assert.equal(scripts.length, 1);
  assert.equal(scripts[0].getAttribute('type'), 'module');
  assert.equal(body.children.at(-1), scripts[0]);
});

test('splash markup has no inline script, style or handler', () => {
  const source = readFileSync(PAGE, 'utf8');
  assert.doesNotMatch(source, /<style/i);
  assert.doesNotMatch(source, /\sstyle=/i);
  assert.doesNotMatch(source, /\son[a-z]+=/i);
  assert.doesNotMatch(source, /<base|nonce=|http-equiv/i);
  const document = loadHtml(PAGE);
  for (const script of document.querySelectorAll('script')) {
    assert.ok(script.getAttribute('src'));
    assert.equal(script.textContent.trim(), '');
  }
  for (const svg of document.querySelectorAll('svg')) {
    assert.equal(svg.getAttribute('fill'), 'none');
    assert.equal(svg.getAttribute('stroke'), 'currentColor');
    assert.equal(svg.getAttribute('stroke-width'), '2');
    assert.equal(svg.getAttribute('aria-hidden'), 'true');
  }
});

test('the entry starts the controls, then progress, and closes both on the first pagehide', async () => {
  const document = loadHtml(PAGE);
  const log = [];
  const window = new (Object.getPrototypeOf(document.constructor))();
  let emit = null;
  window.MyrelbrookShell = {
    currentWindow: {
      minimize: () => Promise.resolve(),
      close: () => Promise.resolve(),
      startDragging: () => Promise.resolve(),
    },
    event: {
      listen(name, handler) {
        log.push(`listen ${name} (desktop-window: ${document.documentElement.classList.contains('desktop-window')})`);
        emit = handler;
        return Promise.resolve(() => {
          log.push('unlisten');
        });
      },
    },
  };
  const removeListener = document.removeEventListener.bind(document);
  document.removeEventListener = (type, handler) => {
    log.push(`controls off ${type}`);
    removeListener(type, handler);
  };

  Object.assign(globalThis, { window, document });
  let entry;
  try {
    entry = await import('../../../web/src/splash/startup.js');
  } finally {
    delete globalThis.window;
    delete globalThis.document;
  }
  assert.deepEqual(Object.keys(entry), ['createStartupUiProgress']);
  await flush();

  emit({ event: 'launcher-ui-progress', payload: { phase: 'ready', message: '' } });
  assert.equal(document.getElementById('heading').textContent, 'Открываем лаунчер…');

  window.dispatchEvent(new FakeEvent('pagehide'));
  window.dispatchEvent(new FakeEvent('pagehide'));
  assert.deepEqual(log, [
    'listen launcher-ui-progress (desktop-window: true)',
    'unlisten',
    'controls off pointerdown',
  ]);
});
