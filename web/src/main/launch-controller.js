// Play button, install steps of the selected build, the launch with the
// join-server choice and the game-log button. The local service does the
// work; its progress comes back as server events.
import { LifetimeScope } from '../frame/lifetime-scope.js';
import { createCommand, request as pageRequest } from '../frame/local-api.js';
import {
  applyProfileStatus,
  beginLocalInstallation,
  capabilities,
  endLocalInstallation,
  errorLine,
  isInstalled,
  markGameEnded,
  markGameStarting,
  setInstallationStage,
} from './ui-state.js';

const TEXT = Object.freeze({
  sessionExpired: 'Сессия истекла — войдите заново',
  launchUnavailable: 'Запуск недоступен',
  preparationFailed: 'Ошибка подготовки',
  cleanPreparing: 'Подготавливаем чистую установку…',
  cleanPreparingDetail: 'Удаляем управляемые файлы текущей сборки',
  repairing: 'Проверяем и устанавливаем моды…',
  installingVanilla: 'Устанавливаем Minecraft…',
  installingForge: 'Устанавливаем Minecraft и Forge…',
});

export const AUTO_CONNECT_KEY = 'myrelbrook.autoConnect';
const STAGE_ROUTES = Object.freeze({
  repair: 'profileRepair',
  runtime: 'profileRuntime',
  'clean-install': 'profileCleanInstall',
});
const ACCESS_CODES = new Set(['MAINTENANCE', 'WHITELIST_REQUIRED']);
const NOT_READY = new Set(['PROFILE_NOT_READY', 'RUNTIME_NOT_READY']);

// The play decision: install a build that is not installed; else launch, and
// on a not-ready answer install and launch exactly once more.
export async function playOrInstall({ profile, install, launch }) {
  if (!isInstalled(profile)) {
    await install();
    return;
  }
  try {
    await launch();
  } catch (error) {
    if (!NOT_READY.has(error?.code)) throw error;
    // A false answer has already been reported, or its lease is stale.
    const installed = await install({ forceRuntime: error.code === 'RUNTIME_NOT_READY' });
    if (installed === true) await launch();
  }
}

function readStoredChoice(storage) {
  try {
    return { readable: true, value: storage?.getItem(AUTO_CONNECT_KEY) ?? null };
  } catch {
    return { readable: false, value: null };
  }
}

export function createLaunchController(options = {}) {
  const {
    request = pageRequest,
    localStorage = globalThis.localStorage,
    now = () => Date.now(),
    state,
    $,
    requireProfile,
    renderDetail,
    renderStatus,
    renderGameState,
    renderAccess,
    showLogin,
    load,
  } = options;

  const scope = new LifetimeScope({
    context: () => JSON.stringify([state.sessionGeneration ?? 0, state.profile?.id ?? null]),
  });
  const command = createCommand(request);
  const self = { scope, command, actionPending: null, autoConnect: $('#autoConnect') };

  const setText = (selector, text) => {
    const node = $(selector);
    if (node) node.textContent = text;
  };
  const setDisabled = (selector, disabled) => {
    const node = $(selector);
    if (node) node.disabled = disabled;
  };

  // --- join-server choice ----------------------------------------------------

  const stored = readStoredChoice(localStorage);
  if (self.autoConnect) {
    if (stored.readable && stored.value === 'false') self.autoConnect.checked = false;
    if (stored.readable) {
      scope.listen(self.autoConnect, 'change', () => {
        try {
          localStorage.setItem(AUTO_CONNECT_KEY, self.autoConnect.checked ? 'true' : 'false');
        } catch {
          // The choice then lasts until the page goes.
        }
      });
    }
  }

  // --- install steps ---------------------------------------------------------

  function reportInstallFailure(error) {
    if (error?.status === 401) {
      showLogin(TEXT.sessionExpired);
      return;
    }
    setText('#status', TEXT.preparationFailed);
    renderDetail(errorLine(error));
  }

  async function installProfile({ clean = false, forceRuntime = false } = {}) {
    if (scope.closed || !capabilities(state).repair) return false;
    const lease = scope.capture();
    const record = beginLocalInstallation(state);
    renderAccess();
    let failure = null;
    try {
      const build = requireProfile();
      const parameters = { profileId: build.id };
      const needsRuntime = clean || forceRuntime || build.runtime?.ready !== true;
      const step = async (stage) => {
        setInstallationStage(record, stage);
        return command(STAGE_ROUTES[stage], { parameters });
      };
      run: {
        if (clean) {
          setText('#status', TEXT.cleanPreparing);
          renderDetail(TEXT.cleanPreparingDetail);
          await step('clean-install');
          if (!lease.current()) break run;
          applyProfileStatus(state, build.id, null, { clean: true });
        }
        setText('#status', TEXT.repairing);
        const status = await step('repair');
        if (!lease.current()) break run;
        applyProfileStatus(state, build.id, status);
        renderStatus(status);
        if (needsRuntime) {
          setText('#status', build.minecraft?.loader === 'Vanilla' ? TEXT.installingVanilla : TEXT.installingForge);
          await step('runtime');
        }
      }
    } catch (error) {
      failure = error;
    }
    endLocalInstallation(state, record);
    if (lease.current()) {
      try {
        await load({ fresh: true });
      } catch (error) {
        if (lease.current()) {
          const selected = Boolean(state.profile);
          setDisabled('#repair', !selected);
          setDisabled('#cleanInstall', !selected);
          setDisabled('#play', true);
          failure ??= error;
        }
      }
    }
    if (!lease.current()) return false;
    if (failure) {
      reportInstallFailure(failure);
      return false;
    }
    return true;
  }

  // --- launch ----------------------------------------------------------------

  async function launch(lease, build) {
    if (!lease.current()) return;
    markGameStarting(state, { now: now() });
    renderGameState();
    try {
      await command('profileLaunch', {
        parameters: { profileId: build.id },
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ autoConnect: self.autoConnect ? self.autoConnect.checked === true : true }),
      });
    } catch (error) {
      if (lease.current()) markGameEnded(state);
      throw error;
    }
  }

  async function handleLaunchFailure(lease, error) {
    if (!lease.current()) return;
    if (error?.status === 401) {
      showLogin(TEXT.sessionExpired);
      return;
    }
    if (ACCESS_CODES.has(error?.code)) {
      state.gameAccess = { allowed: false, message: error.message, code: error.code };
    }
    try {
      await load({ fresh: true });
    } catch {
      if (lease.current()) {
        markGameEnded(state);
        renderAccess();
      }
    }
    if (!lease.current()) return;
    setText('#status', TEXT.launchUnavailable);
    renderDetail(error?.message ?? '');
  }

  async function onPlayClick() {
    if (self.actionPending?.current()) return;
    if (!capabilities(state).play) return;
    const lease = scope.capture();
    self.actionPending = lease;
    try {
      const build = requireProfile();
      await playOrInstall({
        profile: build,
        install: (options) => installProfile(options),
        launch: () => launch(lease, build),
      });
    } catch (error) {
      await handleLaunchFailure(lease, error);
    } finally {
      if (self.actionPending === lease) self.actionPending = null;
    }
  }

  async function onOpenLogs() {
    const lease = scope.capture();
    try {
      const build = requireProfile();
      await command('profileOpenLogs', { parameters: { profileId: build.id } });
    } catch (error) {
      if (!lease.current()) return;
      if (error?.code === 'AUTH_REQUIRED') showLogin(error.message);
      else renderDetail(error?.message ?? '');
    }
  }

  const play = $('#play');
  if (play) scope.listen(play, 'click', onPlayClick);
  const logs = $('#openGameLogs');
  if (logs) scope.listen(logs, 'click', onOpenLogs);

  return {
    installProfile,
    close() {
      scope.close();
    },
  };
}
