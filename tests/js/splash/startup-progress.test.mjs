import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadHtml } from '../fake-dom.mjs';
import {
  createStartupUiProgress,
  renderStartupProgress,
  renderUiDownload,
} from '../../../web/src/splash/startup-progress.js';

const PAGE = new URL('../../../web/startup.html', import.meta.url);
const MIB = 1048576;
const INITIAL_HEADING = 'Запускаем лаунчер…';
const INITIAL_MESSAGE = 'Подготавливаем всё к запуску. Пожалуйста, подождите.';

function page() {
  const document = loadHtml(PAGE);
  const $ = (id) => document.getElementById(id);
  return {
    document,
    heading: () => $('heading').textContent,
    message: () => $('message').textContent,
    activity: $('startupActivity'),
    bar: $('uiProgress'),
    text: $('uiProgressText'),
  };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

function recordingConsole() {
  const warnings = [];
  return { warnings, console: { warn: (...args) => warnings.push(args) } };
}

test('heading follows the phase', () => {
  const cases = [
    ['checking', 'Проверяем обновление интерфейса…'],
    ['downloading', 'Скачиваем интерфейс…'],
    ['verifying', 'Проверяем интерфейс…'],
    ['ready', 'Открываем лаунчер…'],
    ['offline', 'Нет сети · открываем установленный интерфейс'],
    ['rollback', 'Восстанавливаем рабочий интерфейс…'],
    ['error', 'Открываем установленный интерфейс…'],
    ['installing', INITIAL_HEADING],
    [undefined, INITIAL_HEADING],
    [42, INITIAL_HEADING],
    [['ready'], INITIAL_HEADING],
    ['constructor', INITIAL_HEADING],
    ['__proto__', INITIAL_HEADING],
    ['toString', INITIAL_HEADING],
  ];
  for (const [phase, heading] of cases) {
    const p = page();
    renderStartupProgress(p.document, { phase, message: 'x' });
    assert.equal(p.heading(), heading, `phase ${String(phase)}`);
  }
});

test('message falls back unless it is a non-empty text', () => {
  const cases = [
    [{ message: '' }, 'Пожалуйста, подождите.'],
    [{}, 'Пожалуйста, подождите.'],
    [{ message: 17 }, 'Пожалуйста, подождите.'],
    [{ message: { toString: () => 'obj' } }, 'Пожалуйста, подождите.'],
    [{ message: 'Открываем предыдущий рабочий интерфейс.' }, 'Открываем предыдущий рабочий интерфейс.'],
  ];
  for (const [payload, message] of cases) {
    const p = page();
    renderStartupProgress(p.document, { phase: 'checking', ...payload });
    assert.equal(p.message(), message, JSON.stringify(payload));
  }
});

test('payloads that are not objects render the defaults', () => {
  for (const payload of [null, undefined, 'downloading', 7]) {
    const p = page();
    renderStartupProgress(p.document, payload);
    assert.equal(p.heading(), INITIAL_HEADING);
    assert.equal(p.message(), 'Пожалуйста, подождите.');
    assert.equal(p.activity.hidden, false);
    assert.equal(p.bar.hidden, true);
  }
});

test('downloading amounts in mebibytes with one decimal', () => {
  // [downloaded, total, text, value attribute or null, max attribute or null]
  const cases = [
    [12.5 * MIB, 80 * MIB, '12.5 из 80.0 МБ', String(12.5 * MIB), String(80 * MIB)],
    [5 * MIB, 0, '5.0 МБ', null, null],
    [90_000_000, 80 * MIB, '85.8 из 80.0 МБ', String(80 * MIB), String(80 * MIB)],
    [undefined, undefined, '0.0 МБ', null, null],
    [-3 * MIB, 80 * MIB, '0.0 из 80.0 МБ', '0', String(80 * MIB)],
    ['1048576', 80 * MIB, '0.0 из 80.0 МБ', '0', String(80 * MIB)],
    [NaN, 80 * MIB, '0.0 из 80.0 МБ', '0', String(80 * MIB)],
    [Infinity, 80 * MIB, '0.0 из 80.0 МБ', '0', String(80 * MIB)],
    [2 * MIB, NaN, '2.0 МБ', null, null],
    [2 * MIB, Infinity, '2.0 МБ', null, null],
    [2 * MIB, '83886080', '2.0 МБ', null, null],
    [2 * MIB, -5, '2.0 МБ', null, null],
    [2 * MIB, null, '2.0 МБ', null, null],
    [1.25 * MIB, undefined, '1.3 МБ', null, null],
  ];
  for (const [downloaded, total, text, value, max] of cases) {
    const p = page();
    renderStartupProgress(p.document, { phase: 'downloading', downloaded, total });
    const label = `${String(downloaded)} of ${String(total)}`;
    assert.equal(p.heading(), 'Скачиваем интерфейс…', label);
    assert.equal(p.text.textContent, text, label);
    assert.equal(p.bar.getAttribute('value'), value, label);
    if (max !== null) assert.equal(p.bar.getAttribute('max'), max, label);
    assert.equal(p.activity.hidden, true, label);
    assert.equal(p.bar.hidden, false, label);
    assert.equal(p.text.hidden, false, label);
  }
});

test('an indeterminate download drops the earlier bar value', () => {
  const p = page();
  renderUiDownload(p.document, { downloaded: MIB, total: 4 * MIB });
  assert.equal(p.bar.getAttribute('value'), String(MIB));
  renderUiDownload(p.document, { downloaded: 2 * MIB, total: 0 });
  assert.equal(p.bar.hasAttribute('value'), false);
  assert.equal(p.text.textContent, '2.0 МБ');
});

test('a later phase shows the activity bar and keeps the last download values unseen', () => {
  const p = page();
  renderStartupProgress(p.document, { phase: 'downloading', downloaded: 12.5 * MIB, total: 80 * MIB });
  renderStartupProgress(p.document, { phase: 'verifying', message: '' });
  assert.equal(p.heading(), 'Проверяем интерфейс…');
  assert.equal(p.activity.hidden, false);
  assert.equal(p.bar.hidden, true);
  assert.equal(p.text.hidden, true);
  assert.equal(p.text.textContent, '12.5 из 80.0 МБ');
  assert.equal(p.bar.getAttribute('value'), String(12.5 * MIB));
});

test('markup-looking messages stay text', () => {
  const p = page();
  const before = p.document.allElements().length;
  const message = '<img src=x onerror="document.title=\'x\'">Привет';
  renderStartupProgress(p.document, { phase: 'ready', message });
  assert.equal(p.message(), message);
  assert.equal(p.document.allElements().length, before);
});

function fakeShell() {
  const shell = {
    handlers: [],
    unlistenCalls: 0,
    resolveListen: null,
    rejectListen: null,
    event: {
      listen(name, handler) {
        shell.handlers.push({ name, handler });
        return new Promise((resolve, reject) => {
          shell.resolveListen = () => resolve(() => {
            shell.unlistenCalls += 1;
            return Promise.resolve();
          });
          shell.rejectListen = reject;
        });
      },
    },
    emit(payload) {
      for (const { handler } of shell.handlers) handler({ event: 'launcher-ui-progress', payload });
    },
  };
  return shell;
}

test('subscribes to the progress event and renders each payload', async () => {
  const p = page();
  const shell = fakeShell();
  const progress = createStartupUiProgress({ document: p.document, native: shell });
  assert.equal(shell.handlers.length, 1);
  assert.equal(shell.handlers[0].name, 'launcher-ui-progress');
  shell.resolveListen();
  await flush();
  shell.emit({ phase: 'rollback', message: 'Открываем предыдущий рабочий интерфейс.' });
  assert.equal(p.heading(), 'Восстанавливаем рабочий интерфейс…');
  assert.equal(p.message(), 'Открываем предыдущий рабочий интерфейс.');
  progress.close();
  assert.equal(shell.unlistenCalls, 1);
  progress.close();
  assert.equal(shell.unlistenCalls, 1);
});

test('close before the subscription completes ends it once and renders nothing', async () => {
  const p = page();
  const shell = fakeShell();
  const progress = createStartupUiProgress({ document: p.document, native: shell });
  progress.close();
  shell.emit({ phase: 'ready' });
  shell.resolveListen();
  await flush();
  assert.equal(shell.unlistenCalls, 1);
  progress.close();
  shell.emit({ phase: 'ready' });
  assert.equal(shell.unlistenCalls, 1);
  assert.equal(p.heading(), INITIAL_HEADING);
  assert.equal(p.message(), INITIAL_MESSAGE);
});

test('events after close are ignored', async () => {
  const p = page();
  const shell = fakeShell();
  const progress = createStartupUiProgress({ document: p.document, native: shell });
  shell.resolveListen();
  await flush();
  progress.close();
  shell.emit({ phase: 'ready', message: 'late' });
  assert.equal(p.heading(), INITIAL_HEADING);
  assert.equal(p.message(), INITIAL_MESSAGE);
});

test('a refused subscription warns and keeps the texts', async () => {
  const p = page();
  const shell = fakeShell();
  const { warnings, console } = recordingConsole();
  const progress = createStartupUiProgress({ document: p.document, native: shell, console });
  shell.rejectListen('event.listen not allowed');
  await flush();
  assert.deepEqual(warnings, [['UI startup progress unavailable:', 'event.listen not allowed']]);
  assert.equal(p.heading(), INITIAL_HEADING);
  assert.equal(p.message(), INITIAL_MESSAGE);
  progress.close();
});

test('a listen call that throws is reported the same way', async () => {
  const p = page();
  const { warnings, console } = recordingConsole();
  const native = {
    event: {
      listen() {
        throw 'bridge gone';
      },
    },
  };
  createStartupUiProgress({ document: p.document, native, console }).close();
  await flush();
  assert.deepEqual(warnings, [['UI startup progress unavailable:', 'bridge gone']]);
});

test('without the shell object nothing is subscribed and close does nothing', () => {
  for (const native of [undefined, null, {}, { event: {} }, { event: { listen: 'no' } }]) {
    const p = page();
    const progress = createStartupUiProgress({ document: p.document, native });
    progress.close();
    progress.close();
    assert.equal(p.heading(), INITIAL_HEADING);
    assert.equal(p.activity.hidden, false);
  }
});
