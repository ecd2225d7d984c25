// Harness page: the real event stream client, signed in, with the real request
// behind its loads and renderers that only record what they were asked to draw.
import { createEventStreamClient } from '/__test/src/frame/event-stream.js';
import { createCommand, request } from '/__test/src/frame/local-api.js';
import { createUiState } from '/__test/src/main/ui-state.js';

const state = Object.assign(createUiState(), {
  authenticated: true,
  remoteMode: true,
  sessionGeneration: 1,
  localDataRecovery: false,
  user: { username: 'harness', playerName: '', passwordChangeRequired: false },
});
const command = createCommand(request);
const drawn = [];
const record = (name) => (...args) => {
  drawn.push({ name, args: JSON.parse(JSON.stringify(args)) });
};

const client = createEventStreamClient({
  $: (selector) => document.querySelector(selector),
  state,
  load: () => command('profiles'),
  loadContent: () => command('content'),
  renderAccess: record('renderAccess'),
  renderGameFailure: record('renderGameFailure'),
  renderDetail: record('renderDetail'),
  renderProgress: record('renderProgress'),
  renderGameState: record('renderGameState'),
  showLogin: record('showLogin'),
  onUiUpdate: record('onUiUpdate'),
});
addEventListener('pagehide', () => client.close());

window.harness = { state, drawn };
document.documentElement.dataset.harness = 'ready';
