// Server rows of the main screen. Placeholder: a bare row element.

export function uniquePlayerNames(server) {
  const names = Array.isArray(server?.players) ? server.players : [];
  return [...new Set(names.filter((name) => typeof name === 'string' && name.trim() !== ''))];
}

export function serverRow(server, { document = globalThis.document } = {}) {
  const row = document.createElement('div');
  row.className = 'server-row';
  return row;
}
