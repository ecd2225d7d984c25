import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeDocument, FakeEvent } from '../fake-dom.mjs';
import { serverRow, uniquePlayerNames } from '../../../web/src/main/servers.js';

// Expected plural words come from this machine's ICU, as the module's do.
const word = (n) =>
  ({ one: 'игрок', few: 'игрока', many: 'игроков', other: 'игрока' })[new Intl.PluralRules('ru-RU').select(n)];
const names = (count) => Array.from({ length: count }, (_, i) => `Player${i + 1}`);
const ONLINE = { id: 'main', name: 'Main', online: true, onlineCount: 10, slots: 50, players: [] };

function row(server, options = {}) {
  const { selected = true, onSelect, build } = options;
  const onPlayers = 'onPlayers' in options ? options.onPlayers : () => {};
  const document = new FakeDocument();
  const element = serverRow(document, server, selected, onSelect, build, onPlayers);
  const one = (selector) => element.querySelector(selector);
  return {
    element,
    strip: one('.server-players'),
    chips: element.querySelectorAll('.player-chip'),
    more: one('.server-players-more'),
    select: one('.server-select'),
    name: one('.server-info')?.children[0],
    subtitle: one('.server-info')?.children[1],
    status: one('.server-status'),
  };
}

test('players strip of the selected online server', () => {
  const cases = [
    ['five names', { players: names(5) }, 3, `+2 ${word(2)}`],
    ['three names', { players: names(3) }, 3, 'Все'],
    ['no names but four online', { players: [], onlineCount: 4 }, 0, 'Игроки'],
    ['24 names', { players: names(24) }, 3, `+21 ${word(21)}`],
    ['eight names', { players: names(8) }, 3, `+5 ${word(5)}`],
  ];
  for (const [label, fields, chips, more] of cases) {
    const r = row({ ...ONLINE, ...fields });
    assert.equal(r.chips.length, chips, label);
    assert.deepEqual(
      r.chips.map((chip) => [chip.textContent, chip.title]),
      names(chips).map((n) => [n, n]),
      label,
    );
    assert.equal(r.more.textContent, more, label);
  }
  assert.equal(`+2 ${word(2)}`, '+2 игрока');
  assert.equal(`+21 ${word(21)}`, '+21 игрок');
  assert.equal(`+5 ${word(5)}`, '+5 игроков');
});

test('no players strip or no more button', () => {
  const cases = [
    ['unselected', { ...ONLINE, players: names(5) }, { selected: false }],
    ['offline', { ...ONLINE, online: false, players: names(5) }, {}],
    ['online without names or count', { ...ONLINE, onlineCount: 0, players: [] }, {}],
  ];
  for (const [label, server, options] of cases) assert.equal(row(server, options).strip, null, label);

  const withoutAction = row({ ...ONLINE, players: names(5) }, { onPlayers: undefined });
  assert.equal(withoutAction.chips.length, 3);
  assert.equal(withoutAction.more, null);
});

test('more button: id, labels and click', () => {
  const calls = [];
  const r = row({ ...ONLINE, id: 'eu.main 1', name: 'Европа', players: names(5) }, { onPlayers: (id) => calls.push(id) });
  assert.equal(r.more.id, 'server-players-eu.main%201');
  assert.equal(r.more.type, 'button');
  assert.equal(r.more.getAttribute('aria-label'), 'Все игроки сервера Европа');
  assert.equal(r.more.getAttribute('aria-haspopup'), 'dialog');
  assert.equal(r.more.getAttribute('aria-controls'), 'playersModal');
  r.more.dispatchEvent(new FakeEvent('click'));
  assert.deepEqual(calls, ['eu.main 1']);
});

test('subtitle', () => {
  const cases = [
    ['Vanilla build', { motd: 'motd' }, { minecraft: { loader: 'Vanilla', version: '1.21.1' } }, 'Minecraft 1.21.1'],
    ['loader build', { motd: 'motd' }, { minecraft: { loader: 'Forge', version: '1.20.1' } }, 'Forge · Minecraft 1.20.1'],
    ['build without minecraft', { motd: 'Добро пожаловать' }, { id: 'x' }, 'Добро пожаловать'],
    ['motd', { motd: 'Добро пожаловать', address: 'play.example:25565' }, undefined, 'Добро пожаловать'],
    ['address', { motd: '', address: 'play.example:25565' }, undefined, 'play.example:25565'],
    ['neither', {}, undefined, 'Игровой сервер'],
  ];
  for (const [label, fields, build, expected] of cases) {
    assert.equal(row({ ...ONLINE, ...fields }, { build }).subtitle.textContent, expected, label);
  }
});

test('status block and select button', () => {
  const cases = [
    ['selected online', { online: true, onlineCount: 3, slots: 20 }, true, '● 3 / 20', 'Выбран', true],
    ['online', { online: true, onlineCount: 3, slots: 20 }, false, '● 3 / 20', 'В сети', true],
    ['offline', { online: false, onlineCount: 3, slots: 20 }, false, '○ 3 / 20', 'Недоступен', false],
    ['missing counts', { online: true, onlineCount: undefined, slots: undefined }, false, '● 0 / 0', 'В сети', true],
    ['non-numeric counts', { online: false, onlineCount: 'many', slots: null }, false, '○ 0 / 0', 'Недоступен', false],
  ];
  for (const [label, fields, selected, counts, small, online] of cases) {
    const selects = [];
    const r = row({ ...ONLINE, players: [], ...fields }, { selected, onSelect: () => selects.push(label) });
    assert.equal(r.status.children[0].textContent, counts, label);
    assert.equal(r.status.children[1].textContent, small, label);
    assert.equal(r.status.classList.contains('online'), online, label);
    assert.equal(r.element.classList.contains('selected'), selected, label);
    assert.equal(r.select.getAttribute('aria-pressed'), String(selected), label);
    assert.equal(r.select.getAttribute('aria-label'), 'Выбрать сервер Main', label);
    assert.equal(r.name.textContent, 'Main', label);
    r.select.dispatchEvent(new FakeEvent('click'));
    assert.deepEqual(selects, [label]);
  }
});

test('uniquePlayerNames', () => {
  const cases = [
    ['duplicates keep the first', ['Ann', 'Bob', 'Ann'], ['Ann', 'Bob']],
    ['blank and non-text entries dropped', ['', '   ', null, 7, { name: 'x' }, 'Ann'], ['Ann']],
    ['untrimmed names kept as they are', [' Ann', 'Ann', 'Ann '], [' Ann', 'Ann', 'Ann ']],
    ['non-Latin names kept', ['Пётр', 'Пётр'], ['Пётр']],
    ['missing list', undefined, []],
    ['not a list', 'Ann', []],
  ];
  for (const [label, players, expected] of cases) assert.deepEqual(uniquePlayerNames({ id: 's', players }), expected, label);
  assert.deepEqual(uniquePlayerNames(undefined), []);
});
