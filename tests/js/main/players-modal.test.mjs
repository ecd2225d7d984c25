import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeEvent, parseHtml } from '../fake-dom.mjs';
import { createPlayersModal } from '../../../web/src/main/players-modal.js';

const OVERLAY = `<html><body>
<section id="playersModal" class="modal hidden">
  <div class="modal-card players-modal-card">
    <h2 id="playersTitle">Игроки онлайн</h2><p id="playersServer"></p>
    <button id="closePlayers"></button>
    <ul id="playersList" class="players-list hidden"></ul>
    <p id="playersEmpty" class="hidden"></p>
    <p id="playersNote"></p>
  </div>
</section>
</body></html>`;

function recordingHeads(document) {
  const calls = [];
  return {
    calls,
    create() {
      calls.push(['create']);
      return document.createElement('canvas');
    },
    update(list) {
      calls.push(['update', list.map(({ name, canvas }) => [name, canvas.tagName])]);
    },
    cancel() {
      calls.push(['cancel']);
    },
  };
}

function overlay(servers) {
  const document = parseHtml(OVERLAY);
  const $ = (selector) => document.querySelector(selector);
  const heads = recordingHeads(document);
  const players = createPlayersModal({ $, document, heads });
  if (servers) players.update(servers);
  const text = (id) => document.getElementById(id).textContent;
  const view = () => ({
    server: text('playersServer'),
    names: $('#playersList').children.map((li) => [li.className, li.children[1].textContent, li.children[1].title]),
    listShown: !$('#playersList').classList.contains('hidden'),
    empty: $('#playersEmpty').classList.contains('hidden') ? null : text('playersEmpty'),
    note: text('playersNote'),
  });
  return { document, $, heads, players, view, visible: () => !$('#playersModal').classList.contains('hidden') };
}

const server = (fields) => ({ id: 's1', name: 'Main', online: true, onlineCount: 2, slots: 20, players: [], ...fields });

test('players overlay contents', () => {
  const note = 'Список обновляется вместе со статусом сервера';
  const cases = [
    [
      'names as many as the count',
      { onlineCount: 2, players: ['Ann', 'Bob', 'Ann', ' '] },
      { server: 'Main · 2 из 20 игроков', names: ['Ann', 'Bob'], empty: null, note },
    ],
    [
      'fewer names than the count',
      { onlineCount: 5, players: ['Ann', 'Пётр'] },
      { server: 'Main · 5 из 20 игроков', names: ['Ann', 'Пётр'], empty: null, note: 'Сервер передал 2 из 5 ников' },
    ],
    [
      'more names than the count',
      { onlineCount: 1, players: ['Ann', 'Bob'] },
      { server: 'Main · 1 из 20 игроков', names: ['Ann', 'Bob'], empty: null, note },
    ],
    [
      'online, count above 0, no names',
      { onlineCount: 3 },
      { server: 'Main · 3 из 20 игроков', names: [], empty: 'Сервер не передал список игроков', note },
    ],
    [
      'online, nobody',
      { onlineCount: 0 },
      { server: 'Main · 0 из 20 игроков', names: [], empty: 'Пока никого нет. Зайдите первым!', note },
    ],
    [
      'offline with stale names',
      { online: false, onlineCount: 7, players: ['Ann'] },
      { server: 'Main · 0 из 20 игроков', names: [], empty: 'Сервер сейчас недоступен', note },
    ],
    [
      'missing counts',
      { onlineCount: undefined, slots: undefined, players: ['Ann'] },
      { server: 'Main · 0 из 0 игроков', names: ['Ann'], empty: null, note },
    ],
    [
      'non-numeric counts',
      { onlineCount: '5', slots: null },
      { server: 'Main · 0 из 0 игроков', names: [], empty: 'Пока никого нет. Зайдите первым!', note },
    ],
  ];
  for (const [label, fields, expected] of cases) {
    const o = overlay([server(fields)]);
    o.players.open('s1');
    assert.equal(o.visible(), true, label);
    const { names, ...rest } = expected;
    assert.deepEqual(
      o.view(),
      { ...rest, names: names.map((n) => ['player-entry', n, n]), listShown: names.length > 0 },
      label,
    );
    assert.deepEqual(o.heads.calls.at(-1), ['update', names.map((n) => [n, 'CANVAS'])], label);
  }
});

test('unchanged data neither rebuilds the list nor reloads heads', () => {
  const o = overlay([server({ players: ['Ann', 'Bob'] })]);
  o.players.open('s1');
  const list = o.$('#playersList');
  const first = list.children[0];
  list.scrollTop = 120;
  const calls = o.heads.calls.length;

  o.players.update([server({ players: ['Ann', 'Bob'], motd: 'changed elsewhere' }), server({ id: 's2' })]);
  assert.equal(list.children[0], first);
  assert.equal(o.heads.calls.length, calls);

  o.players.update([server({ players: ['Ann', 'Bob', 'Cid'], onlineCount: 3 })]);
  assert.notEqual(list.children[0], first);
  assert.equal(list.scrollTop, 120, 'the scroll position survives a redraw');
  assert.deepEqual(o.heads.calls.at(-1), [
    'update',
    [
      ['Ann', 'CANVAS'],
      ['Bob', 'CANVAS'],
      ['Cid', 'CANVAS'],
    ],
  ]);

  // Opening again redraws even when nothing changed, from the top.
  const before = o.heads.calls.length;
  o.players.open('s1');
  assert.equal(list.scrollTop, 0);
  assert.equal(o.heads.calls.length, before + 4);
});

test('hidden overlay ignores updates', () => {
  const o = overlay([server({ players: ['Ann'] })]);
  o.players.update([server({ players: ['Bob'] })]);
  assert.deepEqual(o.heads.calls, []);
  assert.equal(o.visible(), false);
});

test('closing the panel', () => {
  const cases = [
    ['the server vanished', (o) => o.players.update([server({ id: 's2' })])],
    ['closePanel', (o) => o.players.closePanel()],
    ['the close button', (o) => o.document.getElementById('closePlayers').click()],
    ['a backdrop click', (o) => o.$('#playersModal').click()],
  ];
  for (const [label, act] of cases) {
    const o = overlay([server({ players: ['Ann'] })]);
    o.players.open('s1');
    act(o);
    assert.equal(o.visible(), false, label);
    assert.deepEqual(o.heads.calls.at(-1), ['cancel'], label);
    // The selection is gone: the server coming back does not reopen it.
    o.players.update([server({ players: ['Ann'] })]);
    assert.equal(o.visible(), false, label);
  }

  const inside = overlay([server({ players: ['Ann'] })]);
  inside.players.open('s1');
  inside.$('#playersList').dispatchEvent(new FakeEvent('click'));
  assert.equal(inside.visible(), true, 'a click inside the card keeps it open');
});

test('opening an unknown server shows nothing', () => {
  const o = overlay([server({})]);
  o.players.open('nope');
  assert.equal(o.visible(), false);
});

test('close removes both handlers and ends every operation', () => {
  const o = overlay([server({ players: ['Ann'] })]);
  o.players.open('s1');
  const closeButton = o.document.getElementById('closePlayers');
  const modal = o.$('#playersModal');
  assert.equal(typeof closeButton.onclick, 'function');
  assert.equal(typeof modal.onclick, 'function');

  o.players.close();
  assert.equal(closeButton.onclick, null);
  assert.equal(modal.onclick, null);
  assert.equal(o.visible(), false);
  assert.deepEqual(o.heads.calls.at(-1), ['cancel']);

  const calls = o.heads.calls.length;
  o.players.open('s1');
  o.players.update([server({ players: ['Bob'] })]);
  o.players.closePanel();
  o.players.close();
  assert.equal(o.visible(), false);
  assert.equal(o.heads.calls.length, calls);
});

test('close leaves a foreign close handler and the overlay alone', () => {
  const o = overlay([server({ players: ['Ann'] })]);
  o.players.open('s1');
  const foreign = () => {};
  o.document.getElementById('closePlayers').onclick = foreign;
  o.players.close();
  assert.equal(o.document.getElementById('closePlayers').onclick, foreign);
  assert.equal(o.visible(), true);
});
