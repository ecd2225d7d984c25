// Server rows of the main screen's servers card, with their players strip.

const PLURAL_RULES = new Intl.PluralRules('ru-RU');
const PLAYER_WORDS = { one: 'игрок', few: 'игрока', many: 'игроков', other: 'игрока' };

/** The Russian word for "player" that goes with n. */
export function playersWord(n) {
  return PLAYER_WORDS[PLURAL_RULES.select(n)] ?? PLAYER_WORDS.other;
}

/** A server's count field; anything but a finite number counts as 0. */
export function countOf(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** A server's player names: non-blank texts, untrimmed, first of each duplicate kept. */
export function uniquePlayerNames(server) {
  const players = server?.players;
  if (!Array.isArray(players)) return [];
  const names = [];
  const seen = new Set();
  for (const entry of players) {
    if (typeof entry !== 'string' || entry.trim() === '' || seen.has(entry)) continue;
    seen.add(entry);
    names.push(entry);
  }
  return names;
}

function textOf(value) {
  return typeof value === 'string' ? value : value == null ? '' : String(value);
}

function subtitle(server, build) {
  const minecraft = build?.minecraft;
  if (minecraft) {
    const loader = minecraft.loader === 'Vanilla' ? '' : `${textOf(minecraft.loader)} · `;
    return `${loader}Minecraft ${textOf(minecraft.version)}`;
  }
  return textOf(server.motd) || textOf(server.address) || 'Игровой сервер';
}

function element(document, tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function moreText(names) {
  const beyond = names.length - 3;
  if (beyond > 0) return `+${beyond} ${playersWord(beyond)}`;
  return names.length > 0 ? 'Все' : 'Игроки';
}

/** One server's row: the select button, and for the selected online server its players strip. */
export function serverRow(document, server, selected, onSelect, build, onPlayers) {
  const name = textOf(server.name);
  const online = server.online === true;
  const onlineCount = countOf(server.onlineCount);

  const row = element(document, 'div', selected ? 'server-row selected' : 'server-row');

  const select = element(document, 'button', 'server-select');
  select.type = 'button';
  select.setAttribute('aria-pressed', selected ? 'true' : 'false');
  select.setAttribute('aria-label', `Выбрать сервер ${name}`);
  select.addEventListener('click', () => onSelect?.());

  const info = element(document, 'span', 'server-info');
  info.append(element(document, 'strong', '', name), element(document, 'small', '', subtitle(server, build)));

  const status = element(document, 'span', online ? 'server-status online' : 'server-status');
  status.append(
    element(document, 'span', '', `${online ? '●' : '○'} ${onlineCount} / ${countOf(server.slots)}`),
    element(document, 'small', '', selected ? 'Выбран' : online ? 'В сети' : 'Недоступен'),
  );
  select.append(info, status);
  row.append(select);

  const names = uniquePlayerNames(server);
  if (selected && online && (names.length > 0 || onlineCount > 0)) {
    const strip = element(document, 'div', 'server-players');
    for (const player of names.slice(0, 3)) {
      const chip = element(document, 'span', 'player-chip', player);
      chip.title = player;
      strip.append(chip);
    }
    if (typeof onPlayers === 'function') {
      const more = element(document, 'button', 'server-players-more', moreText(names));
      more.type = 'button';
      // A fixed id lets the modal manager give focus back to a rebuilt button.
      more.id = `server-players-${encodeURIComponent(textOf(server.id))}`;
      more.setAttribute('aria-label', `Все игроки сервера ${name}`);
      more.setAttribute('aria-haspopup', 'dialog');
      more.setAttribute('aria-controls', 'playersModal');
      more.addEventListener('click', () => onPlayers(server.id));
      strip.append(more);
    }
    row.append(strip);
  }
  return row;
}
