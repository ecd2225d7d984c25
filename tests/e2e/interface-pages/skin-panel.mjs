// Harness page for the skin panel: the real renderer and panel on the real
// markup, with a small stand-in for the session (sign-in through the real
// local API client, sign-out ending the session). Every fetch outcome is
// recorded so tests can see aborted requests.
import { SkinRenderer } from '/__test/src/skins/skin-renderer.js';
import { createSkinPanel } from '/__test/src/skins/skin-panel.js';
import { createCommand, createRequest } from '/__test/src/frame/local-api.js';

const $ = (selector) => document.querySelector(selector);
const params = new URLSearchParams(location.search);

const fetches = [];
const request = createRequest({
  fetch: async (url, init = {}) => {
    const entry = { method: init.method ?? 'GET', url: String(url), outcome: 'pending' };
    fetches.push(entry);
    try {
      const response = await fetch(url, init);
      entry.outcome = String(response.status);
      return response;
    } catch (error) {
      entry.outcome = error?.name ?? 'error';
      throw error;
    }
  },
});
const command = createCommand(request);

const state = { remoteMode: params.get('mode') !== 'local', authenticated: false, sessionGeneration: 0 };
const renderer = new SkinRenderer($('#skinPreview'));
const authErrors = [];
const panel = createSkinPanel({
  skinRenderer: renderer,
  $,
  state,
  request,
  onAuthenticationError: (error) => {
    authErrors.push(error?.code ?? null);
    return true;
  },
});

async function signIn(username = 'alex', password = 'correct horse battery') {
  const { user } = await command('login', {
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ username, password }),
  });
  state.sessionGeneration++;
  state.authenticated = true;
  state.user = user;
  if (state.remoteMode) {
    $('#accountPlayerName').textContent = user?.playerName || user?.username || '';
    $('#skinPlayerName').textContent = user?.playerName || user?.username || '';
    $('#accountBadge').classList.remove('hidden');
    await panel.refreshSkin();
  }
  return user;
}

function signOut() {
  state.sessionGeneration++;
  state.authenticated = false;
  state.user = null;
  panel.resetSkin();
  $('#accountBadge').classList.add('hidden');
  panel.setSkinPanelOpen(false);
  return command('logout').then(() => true);
}

// Puts a file into the panel's input as the file dialog would.
async function choose(name, url) {
  const bytes = await (await fetch(url)).arrayBuffer();
  const transfer = new DataTransfer();
  transfer.items.add(new File([bytes], name, { type: 'image/png' }));
  const input = $('#skinFile');
  input.files = transfer.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
  return bytes.byteLength;
}

function pixels(canvas) {
  return canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
}

// A short fingerprint of a canvas and the number of its painted pixels.
function snapshot(selector) {
  const data = pixels($(selector));
  let hash = 2166136261;
  let painted = 0;
  for (let i = 0; i < data.length; i++) {
    hash = Math.imul(hash ^ data[i], 16777619) >>> 0;
    if (i % 4 === 3 && data[i] !== 0) painted++;
  }
  return { hash, painted };
}

const hidden = (selector) => $(selector).classList.contains('hidden');

function view() {
  const saveButton = $('#skinForm').querySelector('button[type="submit"]');
  return {
    panelHidden: hidden('#skinPanel'),
    headHidden: hidden('#accountSkin'),
    hasSkin: $('#accountBadge').classList.contains('has-skin'),
    model: $('#skinModel').textContent,
    empty: hidden('#skinEmpty') ? null : $('#skinEmpty').textContent,
    error: $('#skinError').textContent,
    fileName: $('#skinFileName').textContent,
    fileNameChildren: $('#skinFileName').childElementCount,
    saveDisabled: saveButton.disabled,
    deleteDisabled: $('#deleteSkin').disabled,
    active: renderer.active,
    rendererModel: renderer.model,
    formModel: $('#skinForm').elements.model.value,
    zoom: renderer.zoom,
    pitch: renderer.pitch,
    angle: renderer.angle,
    initialZoom: renderer.initialZoom,
  };
}

window.skinPanelHarness = {
  state,
  renderer,
  panel,
  fetches,
  authErrors,
  signIn,
  signOut,
  choose,
  view,
  snapshot,
  click: (selector) => $(selector).click(),
  submit: () => $('#skinForm').requestSubmit(),
};
window.skinPanelHarnessReady = true;
