// Skin panel ("Внешность") and the account badge's head: preview of the
// account's skin or of a chosen PNG, its upload, and the reset to the
// standard skin.
//
// Three epochs keep overlapping work apart: a newer read, upload or reset
// replaces the metadata epoch, so an older read never overwrites a newer
// record; only the latest mutation re-enables the buttons; a newer render or
// preview makes older texture loads stale for the badge and the error line.
import { LifetimeScope } from '../frame/lifetime-scope.js';
import { createCommand, request as pageRequest, routeUrl } from '../frame/local-api.js';
import { isAuthenticationError } from '../frame/auth-errors.js';

const TEXT = Object.freeze({
  noFile: 'Файл не выбран',
  standardSkin: 'Стив · стандартный скин',
  classic: 'Classic',
  slim: 'Slim',
});

// Renderer → scope of the panel that owns it. Only the owner may stop and
// clear the renderer when it closes, so a panel made later for the same
// canvas keeps its figure when an older one goes away.
const rendererOwners = new WeakMap();

const messageOf = (error) => (typeof error?.message === 'string' ? error.message : String(error ?? ''));
const modelOf = (value) => (value === 'slim' ? 'slim' : 'default');
// The browser's cache holds one request per address at a time: a read stuck
// on the server would hold a reset or an upload to the same address back.
const UNCACHED = 'no-store';
const hasOwnSkin = (record) => typeof record?.url === 'string' && record.url !== '';

export function skinImageAddress(record) {
  return `${routeUrl('skinImage')}?v=${encodeURIComponent(String(record?.sha256 ?? ''))}`;
}

export function createSkinPanel(options = {}) {
  const {
    skinRenderer: renderer,
    state,
    onAuthenticationError = () => false,
    request = pageRequest,
    document = globalThis.document,
    window = globalThis.window,
    URL: urls = globalThis.URL,
  } = options;
  const $ = options.$ ?? ((selector) => document.querySelector(selector));
  const command = createCommand(request);

  const scope = new LifetimeScope({ context: () => state.sessionGeneration });
  rendererOwners.set(renderer, scope);

  const record = {
    skinState: null,
    pendingSkinUrl: null,
    mutationPending: false,
    mutationEpoch: {},
    metadataEpoch: {},
    renderEpoch: {},
  };

  const panel = () => $('#skinPanel');
  const form = () => $('#skinForm');
  const fileInput = () => $('#skinFile');
  const modelField = () => form()?.querySelector('select[name="model"]') ?? null;
  const saveButton = () => form()?.querySelector('button[type="submit"]') ?? null;
  const deleteButton = () => $('#deleteSkin');
  const head = () => $('#accountSkin');
  const badge = () => $('#accountBadge');

  const chosenFile = () => fileInput()?.files?.[0] ?? null;
  const signedOut = () => state.authenticated === false;
  const accountsMode = () => state.remoteMode === true;

  function setText(selector, text) {
    const node = $(selector);
    if (node) node.textContent = text;
  }

  function setDisabled(node, disabled) {
    if (node) node.disabled = disabled;
  }

  function setModelField(model) {
    const field = modelField();
    if (field) field.value = model;
  }

  function syncBadge() {
    const canvas = head();
    badge()?.classList.toggle('has-skin', Boolean(canvas) && !canvas.classList.contains('hidden'));
  }

  function syncDeleteButton() {
    setDisabled(deleteButton(), record.mutationPending || record.skinState === null);
  }

  function clearChosenFile() {
    const input = fileInput();
    if (input) input.value = '';
    setText('#skinFileName', TEXT.noFile);
    setDisabled(saveButton(), true);
  }

  function showError(error) {
    setText('#skinError', messageOf(error));
  }

  // Failures that reach a user action: sign-in problems go to the session.
  function report(error) {
    if (isAuthenticationError(error)) onAuthenticationError(error);
    else showError(error);
  }

  function renderLease() {
    const lease = scope.capture();
    const epoch = record.renderEpoch;
    return () => lease.current() && record.renderEpoch === epoch;
  }

  function showSkinModel(model) {
    setText('#skinModel', model === 'slim' ? TEXT.slim : TEXT.classic);
  }

  function releasePendingSkin() {
    if (record.pendingSkinUrl !== null) {
      const url = record.pendingSkinUrl;
      record.pendingSkinUrl = null;
      urls?.revokeObjectURL(url);
    }
    record.renderEpoch = {};
  }

  function renderSkin() {
    if (scope.closed) return;
    releasePendingSkin();
    const current = renderLease();
    const skin = record.skinState;
    const canvas = head();
    const empty = $('#skinEmpty');
    if (hasOwnSkin(skin)) {
      const model = modelOf(skin.model);
      canvas?.classList.remove('hidden');
      empty?.classList.add('hidden');
      setModelField(model);
      showSkinModel(model);
      renderer.load(skinImageAddress(skin), model).then(
        (loaded) => {
          if (loaded && current() && canvas) renderer.drawHead(canvas);
        },
        (error) => {
          if (current()) showError(error);
        },
      );
    } else {
      if (empty) {
        empty.textContent = TEXT.standardSkin;
        empty.classList.remove('hidden');
      }
      showSkinModel('default');
      renderer.loadDefault();
      if (canvas) renderer.drawHead(canvas);
      canvas?.classList.toggle('hidden', !accountsMode());
    }
    syncBadge();
    syncDeleteButton();
  }

  async function refreshSkin() {
    if (scope.closed || !accountsMode() || signedOut()) return;
    const lease = scope.capture();
    const epoch = {};
    record.metadataEpoch = epoch;
    const applies = () => lease.current() && record.metadataEpoch === epoch;
    let reply;
    try {
      reply = await command('skin', { signal: lease.signal, cache: UNCACHED });
    } catch (error) {
      if (applies()) throw error;
      return;
    }
    if (!applies()) return;
    record.skinState = reply ?? null;
    renderSkin();
  }

  function syncSkinAnimation() {
    if (scope.closed) return;
    const node = panel();
    renderer.setActive(document?.hidden !== true && Boolean(node) && !node.classList.contains('hidden'));
  }

  function setSkinPanelOpen(open) {
    if (scope.closed) return;
    if (!open) record.metadataEpoch = {};
    panel()?.classList.toggle('hidden', !open);
    syncSkinAnimation();
  }

  async function openPanel() {
    if (!accountsMode() || signedOut()) return;
    const lease = scope.capture();
    setText('#skinError', '');
    setSkinPanelOpen(true);
    try {
      await refreshSkin();
    } catch (error) {
      if (lease.current()) report(error);
    }
  }

  function closePanel() {
    setSkinPanelOpen(false);
    clearChosenFile();
    renderSkin();
  }

  function previewSelectedSkin() {
    if (scope.closed || signedOut()) return;
    const file = chosenFile();
    if (!file) {
      renderSkin();
      return;
    }
    record.metadataEpoch = {};
    releasePendingSkin();
    const current = renderLease();
    const url = urls.createObjectURL(file);
    record.pendingSkinUrl = url;
    setText('#skinError', '');
    $('#skinEmpty')?.classList.add('hidden');
    renderer.load(url, 'auto').then(
      (loaded) => {
        if (!loaded || !current()) return;
        const model = modelOf(renderer.model);
        setModelField(model);
        showSkinModel(model);
        const canvas = head();
        if (canvas) {
          renderer.drawHead(canvas);
          canvas.classList.remove('hidden');
        }
        badge()?.classList.add('has-skin');
      },
      (error) => {
        if (current()) showError(error);
      },
    );
  }

  function chooseFile() {
    const file = chosenFile();
    setText('#skinFileName', file ? String(file.name ?? '') : TEXT.noFile);
    setDisabled(saveButton(), record.mutationPending || !file);
    previewSelectedSkin();
  }

  // Common frame of uploads and resets: one mutation at a time, and only the
  // latest one gives the buttons back.
  async function mutate(work) {
    const lease = scope.capture();
    const epoch = {};
    record.mutationEpoch = epoch;
    record.mutationPending = true;
    record.metadataEpoch = {};
    setDisabled(saveButton(), true);
    setDisabled(deleteButton(), true);
    try {
      await work(lease);
    } catch (error) {
      if (lease.current()) report(error);
    } finally {
      if (record.mutationEpoch === epoch && lease.current()) {
        record.mutationPending = false;
        setDisabled(saveButton(), !chosenFile());
        syncDeleteButton();
      }
    }
  }

  function upload(event) {
    event?.preventDefault();
    const file = chosenFile();
    if (!file || record.mutationPending || signedOut()) return undefined;
    const model = modelOf(modelField()?.value);
    setText('#skinError', '');
    return mutate(async (lease) => {
      // No size limit here: the local server decides what it accepts.
      const bytes = await file.arrayBuffer();
      if (!lease.current()) return;
      const reply = await command('saveSkin', {
        signal: lease.signal,
        cache: UNCACHED,
        body: bytes,
        headers: { 'content-type': 'application/octet-stream', 'x-skin-model': model },
      });
      if (!lease.current()) return;
      record.skinState = reply ?? null;
      record.metadataEpoch = {};
      // A file chosen meanwhile keeps its preview.
      if (chosenFile() === file) {
        clearChosenFile();
        renderSkin();
      }
    });
  }

  function deleteSkin() {
    if (record.mutationPending || signedOut()) return undefined;
    return mutate(async (lease) => {
      await command('deleteSkin', { signal: lease.signal, cache: UNCACHED });
      if (!lease.current()) return;
      record.skinState = null;
      record.metadataEpoch = {};
      renderSkin();
    });
  }

  function resetSkin() {
    if (scope.closed) return;
    scope.invalidate();
    record.mutationEpoch = {};
    record.mutationPending = false;
    record.metadataEpoch = {};
    clearChosenFile();
    record.skinState = null;
    renderSkin();
  }

  function close() {
    releasePendingSkin();
    if (rendererOwners.get(renderer) === scope) {
      rendererOwners.delete(renderer);
      renderer.setActive(false);
      renderer.clear();
    }
    scope.close();
  }

  setDisabled(saveButton(), true);

  const on = (target, type, handler) => {
    if (target) scope.listen(target, type, handler);
  };
  on(document, 'visibilitychange', syncSkinAnimation);
  on(window, 'pageshow', syncSkinAnimation);
  on(window, 'pagehide', () => renderer.setActive(false));
  on($('#skinPickButton'), 'click', () => fileInput()?.click());
  on(badge(), 'click', () => {
    openPanel();
  });
  on($('#closeSkin'), 'click', closePanel);
  on(fileInput(), 'change', chooseFile);
  on(form(), 'submit', (event) => {
    upload(event);
  });
  on(deleteButton(), 'click', () => {
    deleteSkin();
  });

  return {
    refreshSkin,
    renderSkin,
    resetSkin,
    setSkinPanelOpen,
    previewSelectedSkin,
    releasePendingSkin,
    syncSkinAnimation,
    showSkinModel,
    close,
  };
}
