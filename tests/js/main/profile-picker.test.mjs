import assert from 'node:assert/strict';
import { test } from 'node:test';

import { isPrintableKey, matchIndex, navigationTarget, nextSearch } from '../../../web/src/main/profile-picker.js';

test('navigation has no wrap at either end', () => {
  // [key, open, activeIndex, selectedIndex, target]
  const rows = [
    ['ArrowUp', true, 0, 2, 0],
    ['ArrowDown', true, 3, 0, 3],
    ['ArrowDown', true, 1, 0, 2],
    ['ArrowUp', true, 2, 0, 1],
    ['Home', true, 2, 0, 0],
    ['End', true, 0, 0, 3],
    ['Home', false, -1, 2, 0],
    ['End', false, -1, 1, 3],
    ['ArrowDown', false, -1, 2, 2],
    ['ArrowUp', false, -1, 1, 1],
    ['Enter', false, -1, 1, 1],
  ];
  for (const [key, open, activeIndex, selectedIndex, target] of rows) {
    assert.equal(navigationTarget(key, { open, activeIndex, selectedIndex, count: 4 }), target, `${key} open=${open}`);
  }
});

test('type-ahead: within 700 ms the text grows, after that it starts afresh', () => {
  const first = nextSearch('', 0, 'a', 10_000);
  assert.equal(first, 'a');
  assert.equal(nextSearch(first, 10_000, 'b', 10_700), 'ab');
  assert.equal(nextSearch(first, 10_000, 'b', 10_701), 'b');
  assert.equal(nextSearch('', 0, 'Ф', 5), 'ф', 'lower-cased for the locale');
});

test('type-ahead matches the first option whose lower-cased text starts with the search', () => {
  const texts = ['Ванильная 1.20.1', 'Кузня 1.20.1', 'Кузница старая'];
  const rows = [
    ['в', 0],
    ['куз', 1],
    ['кузни', 2],
    ['1.20', -1],
    ['', 0],
  ];
  for (const [search, index] of rows) assert.equal(matchIndex(texts, search), index, search);
});

test('printable keys are one character without Ctrl, Meta or Alt', () => {
  const rows = [
    [{ key: 'a' }, true],
    [{ key: 'ж' }, true],
    [{ key: ' ' }, true],
    [{ key: 'a', ctrlKey: true }, false],
    [{ key: 'a', metaKey: true }, false],
    [{ key: 'a', altKey: true }, false],
    [{ key: 'Tab' }, false],
  ];
  for (const [event, printable] of rows) assert.equal(isPrintableKey(event), printable, JSON.stringify(event));
});

test('an empty select reads as loading only while it carries the loading mark', async () => {
  const { loadHtml } = await import('../fake-dom.mjs');
  const { createProfilePicker, LOADING } = await import('../../../web/src/main/profile-picker.js');
  const document = loadHtml(new URL('../../../web/index.html', import.meta.url));
  const $ = (selector) => document.querySelector(selector);
  const select = $('#gameProfile');
  select.options = [];
  Object.defineProperty(select, 'value', { value: '', writable: true });
  assert.ok(select.hasAttribute(LOADING), 'the page starts with a list on its way');
  const picker = createProfilePicker({ $, document, MutationObserver: undefined });
  const label = () => $('#profileLabel').textContent;
  assert.equal(label(), 'Загружаем сборки…');
  assert.equal($('#profileTrigger').disabled, true);
  // Other controls touch the select (its disabled state) before the list comes.
  select.disabled = true;
  picker.sync();
  assert.equal(label(), 'Загружаем сборки…');
  // Nothing on its way any more, and nothing drawn: nothing to choose.
  select.removeAttribute(LOADING);
  picker.sync();
  assert.equal(label(), 'Нет доступных сборок');
  // A list with builds; a later load of it keeps the names.
  select.disabled = false;
  select.options = [{ value: 'a', text: 'Ванильная 1.20.1' }];
  select.value = 'a';
  select.setAttribute(LOADING, '');
  picker.sync();
  assert.equal(label(), 'Ванильная 1.20.1');
  assert.equal($('#profileTrigger').disabled, false);
  picker.close();
});
