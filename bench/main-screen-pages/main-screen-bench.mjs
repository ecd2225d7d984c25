// Bench page: the main screen's real controllers on the real markup, with
// renderProgress counted and timed and the DOM churn of the transfer detail
// and the cards observed.
import { createDataLoader } from '/__test/src/main/data-loader.js';
import { createEventStreamClient } from '/__test/src/frame/event-stream.js';
import { createMainScreenRenderer } from '/__test/src/main/main-screen-renderer.js';
import { createProfilePicker } from '/__test/src/main/profile-picker.js';
import { createSessionController } from '/__test/src/session/session-controller.js';
import { applyEvent, createUiState, errorLine } from '/__test/src/main/ui-state.js';

const $ = (selector) => document.querySelector(selector);
const state = createUiState();
const screen = createMainScreenRenderer({ state, $ });
const picker = createProfilePicker({ $, document });
const requireProfile = () => state.profile;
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
});
const load = (options) => loader.load(options);
const loadContent = (options) => loader.loadContent(options);
const session = createSessionController({ $, state, load, loadContent, renderDetail: screen.renderDetail });

const progress = { calls: 0, ms: 0 };
const renderProgress = (event) => {
  const start = performance.now();
  screen.renderProgress(event);
  progress.ms += performance.now() - start;
  progress.calls += 1;
};
createEventStreamClient({
  $,
  state,
  document,
  applyEvent,
  errorLine,
  renderAccess: screen.renderAccess,
  renderGameFailure: screen.renderGameFailure,
  renderDetail: screen.renderDetail,
  renderProgress,
  renderGameState: screen.renderGameState,
  activityText: screen.activityText,
  load,
  loadContent,
});

// childList records by where they happened; text writes of the path span
// counted at the setter, the first one included (made before it is shown).
const churn = { detail: 0, pathWrites: 0, profileMenu: 0, servers: 0, news: 0 };
const text = Object.getOwnPropertyDescriptor(Node.prototype, 'textContent');
Object.defineProperty(Node.prototype, 'textContent', {
  ...text,
  set(value) {
    if (this.className === 'progress-subject') churn.pathWrites += 1;
    text.set.call(this, value);
  },
});
new MutationObserver((records) => {
  churn.detail += records.filter((r) => r.type === 'childList' && r.target.id === 'detail').length;
}).observe($('#detail'), { childList: true });
for (const id of ['profileMenu', 'servers', 'news']) {
  new MutationObserver((records) => {
    churn[id] += records.filter((r) => r.type === 'childList').length;
  }).observe($(`#${id}`), { childList: true, subtree: true });
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 200));

window.mainBench = {
  state,
  start: () => session.enterSession(),
  resetProgress() {
    progress.calls = 0;
    progress.ms = 0;
    churn.detail = 0;
    churn.pathWrites = 0;
  },
  progress: () => ({ ...progress, ...churn }),
  async refreshes(n) {
    await settle();
    for (const id of ['profileMenu', 'servers', 'news']) churn[id] = 0;
    const start = performance.now();
    for (let i = 0; i < n; i += 1) {
      await load({ fresh: true });
      await loadContent({ fresh: true });
    }
    const ms = performance.now() - start;
    return { ms, profileMenu: churn.profileMenu, servers: churn.servers, news: churn.news };
  },
};
window.mainBenchReady = true;
