// The full-window settings screen: loads the stored settings into the form,
// saves them back, and runs the small actions placed on it. Opened from the
// main screen it edits the user's settings; from the sign-in screen only the
// three global ones.
import { LifetimeScope } from '../frame/lifetime-scope.js';
import { createCommand, request as pageRequest } from '../frame/local-api.js';
import { isAuthenticationError } from '../frame/auth-errors.js';
import { keepServerOption, profileForServer } from '../main/data-loader.js';
import { createSettingsTabs } from './settings-tabs.js';
import {
  beginSelectionChange,
  beginSettingsOpening,
  capabilities,
  confirmSelectionChange,
  endSelectionChange,
  endSettingsOpening,
} from '../main/ui-state.js';

const TEXT = Object.freeze({
  title: 'Настройки',
  globalTitle: 'Настройки лаунчера',
  loading: 'Загружаем настройки…',
  description: 'Всё для следующего запуска — в одном окне.',
  globalDescription: 'Обновления приложения доступны без входа.',
  back: 'На главную',
  globalBack: 'К входу',
  selectionUnconfirmed: 'Не удалось подтвердить выбранную сборку. Повторите загрузку.',
  savedButNotShown: 'Настройки сохранены. Не удалось обновить экран: ',
});

const CHANNELS = ['profileChannel', 'launcherUpdateChannel', 'uiUpdateChannel'];
const GLOBAL_KEYS = ['discordPresence', 'launcherUpdateChannel', 'uiUpdateChannel'];
const NUMBER_KEYS = ['minMemoryMb', 'maxMemoryMb', 'downloadLimitMbps'];
const FORM_CONTROLS = new Set(['INPUT', 'SELECT', 'TEXTAREA']);
const STABLE = 'stable';

const isEmpty = (value) => value === undefined || value === null || value === '';
const messageOf = (error) => (typeof error?.message === 'string' ? error.message : String(error ?? ''));
const isFormControl = (node) => node !== null && typeof node === 'object' && FORM_CONTROLS.has(node.tagName);
const jsonBody = (value) => ({ headers: { 'content-type': 'application/json' }, body: JSON.stringify(value) });

/**
 * The body of a save.
 * @param {object} record the record as loaded
 * @param {{values: Record<string, string>, discordPresence: boolean}} form the enabled fields as strings, the checkbox
 * @param {{globalOnly: boolean, profileId?: string}} mode
 */
export function settingsSaveBody(record, form, mode) {
  const stored = record ?? {};
  const data = { ...stored, ...(form?.values ?? {}) };
  data.discordPresence = form?.discordPresence === true;
  for (const key of CHANNELS) data[key] = STABLE;
  data.memoryProfileId = !isEmpty(stored.profileId) ? stored.profileId : !isEmpty(mode?.profileId) ? mode.profileId : '';
  // A key the record lacks, behind a disabled field, stays absent rather
  // than turning into NaN (sent as null) and wiping the stored value.
  for (const key of NUMBER_KEYS) {
    if (data[key] !== undefined && data[key] !== null) data[key] = Number(data[key]);
  }
  // A stored null counts as absent: the box showed the build's own text, and
  // sending that text back untouched (or the null) would change nothing but
  // the record. Only an edit of the box is sent.
  if (stored.customJvmArguments === undefined || stored.customJvmArguments === null) {
    const text = form?.values?.customJvmArguments;
    if (text === undefined || (form && Object.hasOwn(form, 'jvmFilled') && text === form.jvmFilled)) {
      delete data.customJvmArguments;
    }
  }
  if (mode?.globalOnly) return Object.fromEntries(GLOBAL_KEYS.map((key) => [key, data[key]]));
  return data;
}

const screens = new WeakMap();

export function createSettingsScreen(options = {}) {
  const {
    request = pageRequest,
    $,
    state,
    document = globalThis.document,
    alert = (message) => globalThis.alert?.(message),
    refreshMicrosoftSettings = async () => {},
    onAuthenticationError = () => {},
    requireProfile = () => state.profile,
    installProfile = async () => {},
    load = async () => {},
    loadContent = async () => {},
    syncProfileControl = () => {},
    syncSavedSelection = () => {},
    renderAccess = () => {},
    onUpdateChannelsChanged = () => {},
    createTabs = createSettingsTabs,
    tabOptions = {},
  } = options;

  const element = $('#settings');
  if (element) {
    screens.get(element)?.close();
  }

  const command = createCommand(request);
  const generation = () => state.sessionGeneration ?? 0;
  const scope = new LifetimeScope({ context: generation });
  const openingScope = new LifetimeScope({ context: () => `${generation()}\u0000${state.profile?.id ?? ''}` });
  let settingsState = {};
  let globalOnly = false;
  let returnToLogin = false;
  let opening = null;
  let saving = null;
  // The JVM text the form was filled with, to tell an untouched box.
  let jvmFilled = '';

  const form = () => $('#settingsForm');
  const field = (name) => {
    const node = form()?.elements?.namedItem?.(name) ?? null;
    return isFormControl(node) ? node : null;
  };
  const submitButton = () => form()?.querySelector('button[type="submit"]') ?? null;
  const setText = (selector, text) => {
    const node = $(selector);
    if (node) node.textContent = text;
  };
  const setHidden = (selector, hidden) => $(selector)?.classList.toggle('hidden', hidden);
  const isShown = (selector) => {
    const node = $(selector);
    return Boolean(node) && !node.classList.contains('hidden');
  };

  const tabs = createTabs({ $, state, request, document, ...tabOptions });

  // --- texts and mode ----------------------------------------------------------

  function showTexts(loading) {
    setText('#settingsTitle', globalOnly ? TEXT.globalTitle : TEXT.title);
    setText('#closeSettingsLabel', globalOnly ? TEXT.globalBack : TEXT.back);
    const description = $('#settingsDescription');
    if (description) {
      description.textContent = loading ? TEXT.loading : globalOnly ? TEXT.globalDescription : TEXT.description;
      description.classList.toggle('settings-loading', loading);
    }
    setHidden('#settingsTabs', loading);
    setHidden('#settingsForm', loading);
  }

  function applyMode() {
    setHidden('#settingsGameFields', globalOnly);
    setHidden('#settingsGameActions', globalOnly);
    for (const node of $('#settingsGameFields')?.querySelectorAll('input, select') ?? []) node.disabled = globalOnly;
    const remote = state.remoteMode === true;
    setHidden('#localPlayerName', remote);
    const playerName = field('playerName');
    if (playerName) playerName.disabled = globalOnly || remote;
  }

  function fill(record) {
    const target = form();
    target?.reset();
    const gameRoot = field('gameRoot');
    if (gameRoot) gameRoot.readOnly = record.gameRootLocked === true;
    const jvm = field('customJvmArguments');
    if (jvm) {
      const perBuild = record.profileJvmArguments ?? {};
      const id = state.profile?.id;
      let text = '';
      if (record.customJvmArguments !== undefined && record.customJvmArguments !== null) text = record.customJvmArguments;
      else if (typeof perBuild === 'object' && !isEmpty(id) && Object.hasOwn(perBuild, id)) text = perBuild[id] ?? '';
      jvm.value = String(text);
    }
    state.launcherUpdateChannel = record.launcherUpdateChannel;
    state.uiUpdateChannel = record.uiUpdateChannel;
    // namedItem, not elements[key]: keys such as "length" or "item" name
    // properties of the collection, not fields.
    for (const [key, value] of Object.entries(record)) {
      const node = field(key);
      if (!node) continue;
      // null counts as absent: the text chosen above stays.
      if (key === 'customJvmArguments' && (value === null || value === undefined)) continue;
      if (node.type === 'checkbox') {
        node.checked = Boolean(value);
        continue;
      }
      node.value = value;
      // A stored server the list cannot show must not turn into "first
      // available", or the next save would lose it.
      if (key === 'serverId' && node.tagName === 'SELECT' && !isEmpty(value) && node.value !== String(value)) {
        keepServerOption(node, String(value), document);
      }
    }
    jvmFilled = jvm ? String(jvm.value) : '';
  }

  function readForm() {
    const values = {};
    let discordPresence = false;
    for (const node of form()?.elements ?? []) {
      if (!isFormControl(node) || isEmpty(node.name)) continue;
      if (node.name === 'discordPresence') {
        discordPresence = node.checked === true;
        continue;
      }
      if (node.disabled || node.type === 'submit' || node.type === 'button') continue;
      values[node.name] = String(node.value);
    }
    return { values, discordPresence };
  }

  // --- open and close ----------------------------------------------------------

  function clearSave(record) {
    if (saving !== record) return;
    saving = null;
    if (state.selectionEpoch === record.selection) {
      state.settingsSaving = false;
      endSelectionChange(state, record.selection);
    }
  }

  async function openSettings() {
    if (saving && !saving.activity.current()) clearSave(saving);
    if (scope.closed || !capabilities(state).settings) return;
    globalOnly = state.authenticated === false;
    openingScope.invalidate();
    const lease = openingScope.capture();
    const token = beginSettingsOpening(state);
    opening = token;
    if (!isShown('#settings')) {
      if (globalOnly && isShown('#login')) {
        setHidden('#login', true);
        returnToLogin = true;
      }
      showTexts(true);
      setHidden('#settings', false);
      document.body?.classList.add('settings-open');
    }
    try {
      const record = await command(globalOnly ? 'globalSettings' : 'settings', { signal: lease.signal });
      if (!lease.current()) return;
      settingsState = record !== null && typeof record === 'object' ? record : {};
      fill(settingsState);
      applyMode();
      showTexts(false);
      tabs.open(globalOnly);
      state.settingsOpen = true;
      if (!globalOnly) {
        try {
          await refreshMicrosoftSettings();
        } catch {
          if (lease.current()) setHidden('#microsoftSettings', true);
        }
      }
    } catch (error) {
      if (!lease.current()) return;
      if (isAuthenticationError(error)) onAuthenticationError(error);
      else alert(messageOf(error));
    } finally {
      if (opening === token && state.settingsOpen !== true) closeSettings();
      else endSettingsOpening(state, token);
    }
  }

  function closeSettings() {
    if (scope.closed) return;
    openingScope.invalidate();
    endSettingsOpening(state, opening);
    tabs.close();
    state.settingsOpen = false;
    setHidden('#settings', true);
    document.body?.classList.remove('settings-open');
    if (returnToLogin && state.authenticated === false) setHidden('#login', false);
    returnToLogin = false;
  }

  // --- save ------------------------------------------------------------------

  async function save(event) {
    event?.preventDefault();
    if (state.settingsOpen !== true || tabs.validate() !== true || saving || !capabilities(state).settings) return;
    const mode = globalOnly;
    const data = settingsSaveBody(
      settingsState,
      { ...readForm(), jvmFilled },
      { globalOnly: mode, profileId: state.profile?.id },
    );
    const record = {
      activity: scope.capture(),
      data,
      button: submitButton(),
      selection: beginSelectionChange(state),
      saved: false,
    };
    saving = record;
    state.settingsSaving = true;
    syncProfileControl();
    renderAccess();
    if (record.button) record.button.disabled = true;
    const { signal } = record.activity;
    try {
      let reply;
      if (mode) {
        reply = await command('saveGlobalSettings', { ...jsonBody(data), signal });
      } else {
        const choices = Array.isArray(state.profileChoices) ? state.profileChoices : [];
        // With no builds at all and no server chosen there is nothing to pick.
        if (choices.length > 0 || !isEmpty(data.serverId)) {
          data.profileId = profileForServer(choices, data.serverId ?? '', data.profileId ?? '').id;
        }
        reply = await command('saveSettings', { ...jsonBody(data), signal });
      }
      record.saved = true;
      if (!record.activity.current()) return;
      confirmSelectionChange(state, record.selection);
      const previous = settingsState;
      settingsState = data;
      if (!mode) syncSavedSelection(!isEmpty(reply?.profileId) ? reply : data);
      state.launcherUpdateChannel = data.launcherUpdateChannel;
      state.uiUpdateChannel = data.uiUpdateChannel;
      onUpdateChannelsChanged({ previous, current: data });
      closeSettings();
      if (!mode) await Promise.all([load({ fresh: true }), loadContent({ fresh: true })]);
    } catch (error) {
      await saveFailed(record, mode, error);
    } finally {
      clearSave(record);
      if (record.activity.current()) {
        syncProfileControl();
        renderAccess();
        if (record.button) record.button.disabled = tabs.validate() !== true;
      }
    }
  }

  async function saveFailed(record, mode, error) {
    if (!record.activity.current()) return;
    if (isAuthenticationError(error)) {
      onAuthenticationError(error);
      return;
    }
    if (!mode) {
      try {
        const stored = await command('settings', { signal: record.activity.signal });
        if (record.activity.current()) syncSavedSelection(stored);
      } catch (reread) {
        if (!record.activity.current()) return;
        if (isAuthenticationError(reread)) {
          onAuthenticationError(reread);
          return;
        }
        state.profileLoadError = TEXT.selectionUnconfirmed;
      }
      if (!record.activity.current()) return;
    }
    alert(record.saved ? `${TEXT.savedButNotShown}${messageOf(error)}` : messageOf(error));
  }

  // --- small actions -----------------------------------------------------------

  const run = (action) => {
    Promise.resolve()
      .then(action)
      .catch(() => {});
  };

  async function openGameFolder() {
    const lease = scope.capture();
    const id = state.profile?.id;
    try {
      const build = requireProfile();
      await command('profileOpenFolder', { parameters: { profileId: build.id }, signal: lease.signal });
    } catch (error) {
      if (lease.current() && state.profile?.id === id) alert(messageOf(error));
    }
  }

  async function openLogs() {
    const lease = scope.capture();
    try {
      await command('openLauncherLogs', { signal: lease.signal });
    } catch (error) {
      if (lease.current()) alert(messageOf(error));
    }
  }

  const bindClick = (selector, handler) => {
    const node = $(selector);
    if (node) scope.listen(node, 'click', handler);
  };
  bindClick('#settingsButton', () => openSettings());
  bindClick('#loginSettingsButton', () => openSettings());
  bindClick('#closeSettings', () => closeSettings());
  bindClick('#cancelSettings', () => closeSettings());
  bindClick('#repair', () => {
    closeSettings();
    run(() => installProfile());
  });
  bindClick('#openInstanceFolder', () => openGameFolder());
  bindClick('#openLauncherLogs', () => openLogs());
  bindClick('#cleanInstall', () => {
    if (capabilities(state).repair) setHidden('#cleanInstallConfirm', false);
  });
  bindClick('#cancelCleanInstall', () => setHidden('#cleanInstallConfirm', true));
  bindClick('#confirmCleanInstall', () => {
    setHidden('#cleanInstallConfirm', true);
    closeSettings();
    run(() => installProfile({ clean: true }));
  });
  const target = form();
  if (target) scope.listen(target, 'submit', (event) => save(event));

  const self = {
    openSettings,
    closeSettings,
    save,
    get settingsState() {
      return settingsState;
    },
    close() {
      if (scope.closed) return;
      closeSettings();
      if (saving) clearSave(saving);
      opening = null;
      saving = null;
      openingScope.close();
      scope.close();
      tabs.dispose();
      if (element && screens.get(element) === self) screens.delete(element);
    },
  };
  if (element) screens.set(element, self);
  return self;
}
