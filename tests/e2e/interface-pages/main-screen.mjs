// Harness page: the main screen's real state, renderer, picker, data loader,
// launch controller, local session and event stream on the real markup,
// wired as the page wires them and exposed on window.harness. Nothing loads
// until the test calls harness.start().
import { createDataLoader } from '/__test/src/main/data-loader.js';
import { createEventStreamClient } from '/__test/src/frame/event-stream.js';
import { createLaunchController } from '/__test/src/main/launch-controller.js';
import { createMainScreenRenderer } from '/__test/src/main/main-screen-renderer.js';
import { createProfilePicker } from '/__test/src/main/profile-picker.js';
import { createSessionController } from '/__test/src/session/session-controller.js';
import { applyEvent, createUiState, errorLine } from '/__test/src/main/ui-state.js';

const $ = (selector) => document.querySelector(selector);
const state = createUiState();
const requireProfile = () => {
  if (!state.profile) throw new Error('Профиль недоступен — войдите заново или обновите список');
  return state.profile;
};
const screen = createMainScreenRenderer({ state, $ });
const picker = createProfilePicker({ $, document });
let session;
const showLogin = (message) => session.showLogin(message);
const loader = createDataLoader({
  $,
  document,
  state,
  requireProfile,
  renderDetail: screen.renderDetail,
  renderStatus: screen.renderStatus,
  renderGameState: screen.renderGameState,
  renderAccess: screen.renderAccess,
  onProfileControlChange: () => picker.sync(),
  onAuthenticationError: (error) => showLogin(error?.message),
});
const load = (options) => loader.load(options);
const loadContent = (options) => loader.loadContent(options);
session = createSessionController({ $, state, load, loadContent, renderDetail: screen.renderDetail });
const launch = createLaunchController({
  state,
  $,
  requireProfile,
  renderDetail: screen.renderDetail,
  renderStatus: screen.renderStatus,
  renderGameState: screen.renderGameState,
  renderAccess: screen.renderAccess,
  showLogin,
  load,
});
const stream = createEventStreamClient({
  $,
  state,
  document,
  applyEvent,
  errorLine,
  renderAccess: screen.renderAccess,
  renderGameFailure: screen.renderGameFailure,
  renderDetail: screen.renderDetail,
  renderProgress: screen.renderProgress,
  renderGameState: screen.renderGameState,
  activityText: screen.activityText,
  load,
  loadContent,
  showLogin,
});

addEventListener('pagehide', () => {
  for (const controller of [stream, launch, loader, picker, session]) controller.close();
});

// Settles a promise into a record the test can read back.
const outcome = (promise) =>
  promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, message: error?.message }),
  );

window.harness = {
  state,
  loader,
  launch,
  session,
  screen,
  start: () => session.enterSession(),
  load: (options) => outcome(load(options)),
  loadContent: (options) => outcome(loadContent(options)),
  installProfile: (options) => outcome(launch.installProfile(options)),
  showLogin,
};
document.documentElement.dataset.harness = 'ready';
