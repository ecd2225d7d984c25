// Entry of the launcher interface: creates the controllers in order, wires
// them together and tears them down when the page goes away.
import { createWindowControls } from './window-controls.js';
import { createUiState } from '../main/ui-state.js';
import { createUiReleaseController } from './ui-release.js';
import { SkinRenderer } from '../skins/skin-renderer.js';
import { createSkinPanel } from '../skins/skin-panel.js';
import { createMainScreenRenderer } from '../main/main-screen-renderer.js';
import { createNewsModal } from '../main/news.js';
import { createPlayersModal } from '../main/players-modal.js';
import { createProfilePicker } from '../main/profile-picker.js';
import { createDataLoader } from '../main/data-loader.js';
import { createSessionController } from '../session/session-controller.js';
import { createLaunchController } from '../main/launch-controller.js';
import { createSettingsScreen } from '../settings/settings-screen.js';
import { createModalManager } from './modal-manager.js';
import { createLauncherUpdateController } from '../settings/launcher-update.js';
import { createEventStreamClient } from './event-stream.js';
import { attempt, shellFromGlobal } from './shell-api.js';
import { isAuthenticationError } from './auth-errors.js';
import { request as defaultRequest } from './local-api.js';
import { applyEvent, errorLine } from '../main/ui-state.js';

export { isAuthenticationError };

const PROFILE_MISSING = 'Профиль недоступен — войдите заново или обновите список';

export const DEFAULT_FACTORIES = Object.freeze({
  windowControls: createWindowControls,
  uiState: createUiState,
  uiRelease: createUiReleaseController,
  skinRenderer: (canvas) => new SkinRenderer(canvas),
  skinPanel: createSkinPanel,
  mainScreen: createMainScreenRenderer,
  newsModal: createNewsModal,
  playersModal: createPlayersModal,
  profilePicker: createProfilePicker,
  dataLoader: createDataLoader,
  session: createSessionController,
  launch: createLaunchController,
  settings: createSettingsScreen,
  modalManager: createModalManager,
  launcherUpdate: createLauncherUpdateController,
  eventStream: createEventStreamClient,
});

export function startApp(options = {}) {
  const {
    factories: overrides = {},
    window = globalThis.window,
    document = globalThis.document,
    console: logger = globalThis.console,
    shell = shellFromGlobal(window),
    request = defaultRequest,
  } = options;
  const factories = { ...DEFAULT_FACTORIES, ...overrides };
  const controllers = {};

  const $ = (selector) => document.querySelector(selector);

  // 1-3: title bar, shared state, page-wide input rules.
  controllers.windowControls = factories.windowControls(
    shell?.currentWindow ? { document, api: shell.currentWindow } : { document, api: null },
  );
  const state = factories.uiState();
  document.addEventListener('contextmenu', (event) => event.preventDefault());

  function requireProfile() {
    if (!state.profile) throw new Error(PROFILE_MISSING);
    return state.profile;
  }

  // Later controllers are looked up when called, which breaks the creation cycle.
  const session = () => controllers.session;
  const handleAuthenticationError = (error) => session()?.handleAuthenticationError(error) ?? false;
  const showLogin = (message) => session()?.showLogin(message);

  // 4: the release report starts last but its controller exists first, so
  // the event stream can hand it status events.
  controllers.uiRelease = factories.uiRelease({ $, state });

  // 5: the rest, in order.
  const skinRenderer = factories.skinRenderer($('#skinPreview'));
  controllers.skinPanel = factories.skinPanel({
    skinRenderer,
    $,
    state,
    onAuthenticationError: handleAuthenticationError,
  });
  const screen = factories.mainScreen({ state, $ });
  controllers.mainScreen = screen;
  controllers.newsModal = factories.newsModal({ $ });
  controllers.playersModal = factories.playersModal({ $ });
  controllers.profilePicker = factories.profilePicker({ $, document });

  const news = controllers.newsModal;
  const players = controllers.playersModal;
  controllers.dataLoader = factories.dataLoader({
    onProfileControlChange: () => controllers.profilePicker.sync(),
    onAuthenticationError: (error) => showLogin(error?.message),
    onNewsChange: (items) => news.update(items),
    onNewsSelect: (index) => news.open(index),
    onServersChange: (servers) => players.update(servers),
    onPlayersSelect: (serverId) => players.open(serverId),
    $,
    document,
    state,
    requireProfile,
    renderDetail: screen.renderDetail,
    renderStatus: screen.renderStatus,
    renderGameState: screen.renderGameState,
    renderAccess: screen.renderAccess,
  });
  const loader = controllers.dataLoader;
  const load = (options) => loader.load(options);
  const loadContent = (options) => loader.loadContent(options);

  const skins = controllers.skinPanel;
  controllers.session = factories.session({
    document,
    window,
    request,
    setTimeout: window.setTimeout?.bind(window),
    clearTimeout: window.clearTimeout?.bind(window),
    now: () => Date.now(),
    shell,
    $,
    state,
    refreshSkin: () => skins.refreshSkin(),
    resetSkin: () => skins.resetSkin(),
    setSkinPanelOpen: (open) => skins.setSkinPanelOpen(open),
    renderDetail: screen.renderDetail,
    load,
    loadContent,
    onSessionEnd: () => controllers.settings?.closeSettings(),
    onStartupEnd: () => loader.startupEnded(),
  });
  const refreshMicrosoftSettings = () => controllers.session.refreshMicrosoftSettings();

  controllers.launch = factories.launch({
    state,
    $,
    requireProfile,
    renderDetail: screen.renderDetail,
    renderStatus: screen.renderStatus,
    showLogin,
    load,
    renderGameState: screen.renderGameState,
    renderAccess: screen.renderAccess,
  });

  function onUpdateChannelsChanged({ previous = {}, current = {} } = {}) {
    if (previous.launcherUpdateChannel !== current.launcherUpdateChannel) {
      state.launcherUpdater?.invalidate();
    }
    if (previous.uiUpdateChannel !== current.uiUpdateChannel) {
      controllers.uiRelease.invalidate();
    }
  }

  controllers.settings = factories.settings({
    $,
    state,
    document,
    refreshMicrosoftSettings,
    requireProfile,
    installProfile: (options) => controllers.launch.installProfile(options),
    syncProfileControl: () => loader.syncProfileControl(),
    syncSavedSelection: (settings) => loader.syncSavedSelection(settings),
    onAuthenticationError: handleAuthenticationError,
    renderAccess: screen.renderAccess,
    load,
    loadContent,
    onUpdateChannelsChanged,
  });

  controllers.modalManager = factories.modalManager({
    $,
    document,
    MutationObserver: window.MutationObserver,
    closeSettings: () => controllers.settings.closeSettings(),
    closeSkin: () => $('#closeSkin')?.click(),
    closeNews: () => news.close(),
    closePlayers: () => players.closePanel(),
    refreshMicrosoftSettings,
  });

  // Self-update needs the shell's command call; a plain browser keeps the
  // button hidden and has no updater.
  if (shell?.invoke) {
    controllers.launcherUpdate = factories.launcherUpdate({
      $,
      state,
      renderAccess: screen.renderAccess,
      formatBytes: screen.formatBytes,
      shell,
    });
  }

  controllers.eventStream = factories.eventStream({
    applyEvent,
    errorLine,
    renderAccess: screen.renderAccess,
    renderGameFailure: screen.renderGameFailure,
    onUiUpdate: (status) => controllers.uiRelease.update(status),
    activityText: screen.activityText,
    $,
    renderDetail: screen.renderDetail,
    renderProgress: screen.renderProgress,
    state,
    load,
    renderGameState: screen.renderGameState,
    loadContent,
    showLogin,
    document,
  });

  // 6-7: not awaited; they run side by side.
  const ready = attempt(() => controllers.uiRelease.ready()).catch((error) => {
    logger.warn('UI initialization failed:', String(error?.message ?? error));
  });
  const bootstrap = controllers.session.bootstrap();

  // 8: teardown.
  const TEARDOWN = [
    'eventStream',
    'launcherUpdate',
    'uiRelease',
    'dataLoader',
    'launch',
    'profilePicker',
    'playersModal',
    'settings',
    'session',
    'skinPanel',
    'modalManager',
    'windowControls',
  ];
  window.addEventListener('pagehide', (event) => {
    if (event.persisted) return;
    for (const name of TEARDOWN) {
      try {
        controllers[name]?.close();
      } catch (error) {
        logger.warn('UI cleanup failed:', error);
      }
    }
  });

  return { controllers, state, $, requireProfile, ready, bootstrap };
}

if (typeof globalThis.document !== 'undefined' && typeof globalThis.window !== 'undefined') startApp();
