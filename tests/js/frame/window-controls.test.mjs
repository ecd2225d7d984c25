import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeEvent, loadHtml, parseHtml } from '../fake-dom.mjs';
import { createWindowControls, isWindowDragStart } from '../../../web/src/frame/window-controls.js';

const PAGE = new URL('../../../web/startup.html', import.meta.url);
const flush = () => new Promise((resolve) => setImmediate(resolve));

// A drag region holding every kind of interactive element, plus content outside it.
const REGIONS = parseHtml(`<html><body>
<div id="strip" data-window-drag></div>
<header id="region" data-window-drag>
  <div id="title"><span id="titleText">Title</span></div>
  <button id="button"><svg><path id="buttonIcon" d="M0 0"/></svg></button>
  <input id="input">
  <select id="select"></select>
  <textarea id="textarea"></textarea>
  <a id="link" href="#">link</a>
  <div id="roleButton" role="button"><span id="roleButtonText">x</span></div>
  <div id="combobox" role="combobox"></div>
  <ul id="listbox" role="listbox"><li id="option" role="option">o</li></ul>
  <div id="group" role="group"></div>
</header>
<section id="content"><p id="paragraph">text</p><button id="outsideButton"></button></section>
</body></html>`);

test('drag rule', () => {
  const $ = (id) => REGIONS.getElementById(id);
  const cases = [
    ['primary press on the strip', 0, $('strip'), true],
    ['primary press on a region', 0, $('region'), true],
    ['primary press on a descendant of a region', 0, $('titleText'), true],
    ['primary press on a region element with an unrelated role', 0, $('group'), true],
    ['middle press on a region', 1, $('region'), false],
    ['secondary press on a region', 2, $('region'), false],
    ['button inside a region', 0, $('button'), false],
    ['icon inside a button inside a region', 0, $('buttonIcon'), false],
    ['input inside a region', 0, $('input'), false],
    ['select inside a region', 0, $('select'), false],
    ['textarea inside a region', 0, $('textarea'), false],
    ['link inside a region', 0, $('link'), false],
    ['role button inside a region', 0, $('roleButtonText'), false],
    ['role combobox inside a region', 0, $('combobox'), false],
    ['role listbox inside a region', 0, $('listbox'), false],
    ['role option inside a region', 0, $('option'), false],
    ['outside every region', 0, $('paragraph'), false],
    ['button outside every region', 0, $('outsideButton'), false],
    ['non-element target', 0, { nodeType: 3 }, false],
    ['no target', 0, null, false],
  ];
  for (const [name, button, target, expected] of cases) {
    assert.equal(isWindowDragStart({ button, target }), expected, name);
  }
  assert.equal(isWindowDragStart(undefined), false);
});

function fakeWindow(outcomes = {}) {
  const calls = [];
  const handle = {};
  for (const operation of ['minimize', 'close', 'startDragging']) {
    handle[operation] = () => {
      calls.push(operation);
      const queue = outcomes[operation] ?? [];
      const outcome = queue.length ? queue.shift() : 'ok';
      return outcome === 'ok' ? Promise.resolve() : Promise.reject(outcome);
    };
  }
  return { handle, calls };
}

function recordingConsole() {
  const warnings = [];
  return { warnings, console: { warn: (...args) => warnings.push(args) } };
}

function startupPage() {
  const document = loadHtml(PAGE);
  const $ = (id) => document.getElementById(id);
  return { document, $, root: document.documentElement };
}

function click(element) {
  element.dispatchEvent(new FakeEvent('click', { button: 0 }));
}

test('buttons minimise and close the window and mark the page', async () => {
  const { document, $, root } = startupPage();
  const { handle, calls } = fakeWindow();
  createWindowControls({ document, api: handle });
  assert.equal(root.classList.contains('desktop-window'), true);
  click($('minimizeWindow'));
  click($('closeWindow'));
  await flush();
  assert.deepEqual(calls, ['minimize', 'close']);
  assert.equal($('windowControlError').textContent, '');
});

test('a refused operation shows its notice and the next success clears it', async () => {
  const { document, $ } = startupPage();
  const { handle } = fakeWindow({
    minimize: ['window.minimize not allowed', 'ok'],
    close: ['busy'],
    startDragging: ['no press'],
  });
  const { warnings, console } = recordingConsole();
  createWindowControls({ document, api: handle, console });
  const notice = $('windowControlError');

  click($('minimizeWindow'));
  await flush();
  assert.equal(notice.textContent, 'Не удалось свернуть окно.');
  assert.deepEqual(warnings.at(-1), ['Не удалось свернуть окно.', 'window.minimize not allowed']);

  click($('minimizeWindow'));
  assert.equal(notice.textContent, '', 'cleared when the next operation starts');
  await flush();
  assert.equal(notice.textContent, '');

  click($('closeWindow'));
  await flush();
  assert.equal(notice.textContent, 'Не удалось закрыть окно.');

  document.querySelectorAll('header')[0].dispatchEvent(new FakeEvent('pointerdown', { button: 0 }));
  await flush();
  assert.equal(notice.textContent, 'Не удалось переместить окно.');
  assert.equal(warnings.length, 3);
});

test('an operation that throws instead of rejecting is reported too', async () => {
  const { document, $ } = startupPage();
  const handle = {
    minimize() {
      throw new Error('gone');
    },
    close: () => Promise.resolve(),
    startDragging: () => Promise.resolve(),
  };
  const { warnings, console } = recordingConsole();
  createWindowControls({ document, api: handle, console });
  click($('minimizeWindow'));
  await flush();
  assert.equal($('windowControlError').textContent, 'Не удалось свернуть окно.');
  assert.equal(warnings.length, 1);
});

test('a press on a drag region cancels the default and starts dragging', async () => {
  const { document, $ } = startupPage();
  const { handle, calls } = fakeWindow();
  createWindowControls({ document, api: handle });

  const onStrip = new FakeEvent('pointerdown', { button: 0 });
  document.querySelectorAll('div[data-window-drag]')[0].dispatchEvent(onStrip);
  const onLogo = new FakeEvent('pointerdown', { button: 0 });
  document.querySelectorAll('img')[0].dispatchEvent(onLogo);
  const secondary = new FakeEvent('pointerdown', { button: 2 });
  document.querySelectorAll('header')[0].dispatchEvent(secondary);
  const onContent = new FakeEvent('pointerdown', { button: 0 });
  $('heading').dispatchEvent(onContent);
  const onButton = new FakeEvent('pointerdown', { button: 0 });
  $('closeWindow').dispatchEvent(onButton);
  await flush();

  assert.deepEqual(calls, ['startDragging', 'startDragging']);
  assert.equal(onStrip.defaultPrevented, true);
  assert.equal(onLogo.defaultPrevented, true);
  assert.equal(secondary.defaultPrevented, false);
  assert.equal(onContent.defaultPrevented, false);
  assert.equal(onButton.defaultPrevented, false);
});

test('after close nothing is wired and the class stays', async () => {
  const { document, $, root } = startupPage();
  const { handle, calls } = fakeWindow();
  const controls = createWindowControls({ document, api: handle });
  controls.close();
  controls.close();
  click($('minimizeWindow'));
  click($('closeWindow'));
  const press = new FakeEvent('pointerdown', { button: 0 });
  document.querySelectorAll('header')[0].dispatchEvent(press);
  await flush();
  assert.deepEqual(calls, []);
  assert.equal(press.defaultPrevented, false);
  assert.equal(root.classList.contains('desktop-window'), true);
  assert.equal(document.listenerCount('pointerdown'), 0);
  assert.equal($('minimizeWindow').listenerCount('click'), 0);
  assert.equal($('closeWindow').listenerCount('click'), 0);
});

test('without a window handle or toolbar nothing is wired', () => {
  const partial = { minimize: () => Promise.resolve() };
  for (const api of [undefined, null, {}, partial]) {
    const { document, $, root } = startupPage();
    const controls = createWindowControls({ document, api });
    assert.equal(root.classList.contains('desktop-window'), false);
    assert.equal(document.listenerCount('pointerdown'), 0);
    assert.equal($('minimizeWindow').listenerCount('click'), 0);
    controls.close();
  }
  const document = parseHtml('<html><body><p id="x"></p></body></html>');
  createWindowControls({ document, api: fakeWindow().handle }).close();
  assert.equal(document.documentElement.classList.contains('desktop-window'), false);
  assert.equal(document.listenerCount('pointerdown'), 0);
});

test('the handle defaults to the shell global', async () => {
  const { document, $, root } = startupPage();
  const { handle, calls } = fakeWindow();
  globalThis.MyrelbrookShell = { currentWindow: handle };
  try {
    createWindowControls({ document });
  } finally {
    delete globalThis.MyrelbrookShell;
  }
  assert.equal(root.classList.contains('desktop-window'), true);
  click($('minimizeWindow'));
  await flush();
  assert.deepEqual(calls, ['minimize']);
});
