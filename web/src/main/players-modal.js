// Players overlay: the player list of one server with their heads.
import { LifetimeScope } from '../frame/lifetime-scope.js';
import { PlayerHeadLoader } from './player-heads.js';
import { countOf, uniquePlayerNames } from './servers.js';

function textOf(value) {
  return typeof value === 'string' ? value : value == null ? '' : String(value);
}

export function createPlayersModal(options = {}) {
  const document = options.document ?? globalThis.document;
  const $ = options.$ ?? ((selector) => document.querySelector(selector));

  const record = {
    heads: options.heads ?? new PlayerHeadLoader({ document }),
    scope: new LifetimeScope(),
    servers: [],
    selectedId: null,
    renderedKey: null,
    closeButton: null,
  };
  const { scope, heads } = record;

  const modal = () => $('#playersModal');
  const visible = () => {
    const node = modal();
    return Boolean(node) && !node.classList.contains('hidden');
  };

  function closePanel() {
    if (scope.closed) return;
    heads.cancel();
    modal()?.classList.add('hidden');
    record.selectedId = null;
  }

  // Draws the selected server; false when it is gone (the overlay is then closed).
  function render() {
    const server = record.servers.find((item) => item && item.id === record.selectedId);
    if (!server) {
      closePanel();
      return false;
    }
    const online = server.online === true;
    const names = online ? uniquePlayerNames(server) : [];
    // Missing or non-numeric counts read as 0, as in the server row.
    const count = online ? countOf(server.onlineCount) : 0;
    const slots = countOf(server.slots);
    const name = textOf(server.name);

    const key = JSON.stringify([server.id, name, online, count, slots, names]);
    if (key === record.renderedKey) return true;
    record.renderedKey = key;

    const title = $('#playersServer');
    if (title) title.textContent = `${name} · ${count} из ${slots} игроков`;

    const list = $('#playersList');
    const entries = names.map((player) => {
      const item = document.createElement('li');
      item.className = 'player-entry';
      const canvas = heads.create();
      const label = document.createElement('span');
      label.className = 'player-name';
      label.textContent = player;
      label.title = player;
      item.append(canvas, label);
      return { name: player, canvas, item };
    });
    if (list) {
      const top = list.scrollTop;
      list.replaceChildren(...entries.map((entry) => entry.item));
      list.classList.toggle('hidden', entries.length === 0);
      list.scrollTop = top;
    }
    heads.update(entries.map(({ name: player, canvas }) => ({ name: player, canvas })));

    const empty = $('#playersEmpty');
    if (empty) {
      empty.classList.toggle('hidden', names.length > 0);
      empty.textContent = !online
        ? 'Сервер сейчас недоступен'
        : count > 0
          ? 'Сервер не передал список игроков'
          : 'Пока никого нет. Зайдите первым!';
    }
    const note = $('#playersNote');
    if (note) {
      note.textContent =
        names.length > 0 && names.length < count
          ? `Сервер передал ${names.length} из ${count} ников`
          : 'Список обновляется вместе со статусом сервера';
    }
    return true;
  }

  function open(serverId) {
    if (scope.closed) return;
    record.selectedId = serverId;
    record.renderedKey = null;
    const list = $('#playersList');
    if (list) list.scrollTop = 0;
    if (render()) modal()?.classList.remove('hidden');
  }

  function update(servers) {
    if (scope.closed) return;
    record.servers = Array.isArray(servers) ? servers : [];
    if (visible()) render();
  }

  const closeButton = $('#closePlayers');
  const overlay = modal();
  if (closeButton) record.closeButton = scope.bind(closeButton, 'onclick', () => closePanel());
  if (overlay) {
    // Only a click on the backdrop itself, not inside the card.
    scope.bind(overlay, 'onclick', (event) => {
      if (event?.target === overlay) closePanel();
    });
  }
  // Registered last so it runs first at close, while the handlers are still in place.
  scope.own(() => {
    heads.cancel();
    if (closeButton && closeButton.onclick === record.closeButton) overlay?.classList.add('hidden');
    record.selectedId = null;
  });

  return { open, closePanel, update, close: () => scope.close() };
}
