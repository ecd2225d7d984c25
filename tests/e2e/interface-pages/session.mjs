// Harness page: the real session controller on the real markup with the real
// request, so a test can read the session generation the page moved.
import { createSessionController } from '/__test/src/session/session-controller.js';
import { createSkinPanel } from '/__test/src/skins/skin-panel.js';
import { SkinRenderer } from '/__test/src/skins/skin-renderer.js';
import { createUiState } from '/__test/src/main/ui-state.js';

const $ = (selector) => document.querySelector(selector);
const state = createUiState();
const skins = createSkinPanel({ skinRenderer: new SkinRenderer($('#skinPreview')), $, state });
const controller = createSessionController({
  document,
  window,
  $,
  state,
  refreshSkin: () => skins.refreshSkin(),
  resetSkin: () => skins.resetSkin(),
  setSkinPanelOpen: (open) => skins.setSkinPanelOpen(open),
  renderDetail: (text) => {
    $('#detail').textContent = text;
  },
});

window.sessionHarness = { state, controller };
controller.bootstrap().finally(() => {
  document.documentElement.dataset.harness = 'ready';
});
