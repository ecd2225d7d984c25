// Session of the page: start-up, sign-in, password change, sign-out, the
// local-data recovery screen and the session generation that every other
// controller compares to drop late results.
import { createCommand, request as defaultRequest } from '../frame/local-api.js';
import { LifetimeScope } from '../frame/lifetime-scope.js';
import { isAuthenticationError } from '../frame/auth-errors.js';
import { resetSessionFlags } from '../main/ui-state.js';
import { createMicrosoftSignIn } from './microsoft-sign-in.js';

export const SESSION_TEXTS = Object.freeze({
  sessionExpired: 'Сессия истекла — войдите заново',
  hintWithMicrosoft: 'Войдите в аккаунт проекта либо используйте приглашённый Minecraft-ник.',
  hintProjectOnly: 'Используйте аккаунт проекта.',
  connectFailed: 'Не удалось подключиться',
  passwordRequired: 'Требуется смена пароля',
  passwordRequiredDetail: 'Сохраните новый пароль, чтобы продолжить',
  loginRequired: 'Требуется вход',
  loginRequiredDetail: 'Авторизуйтесь, чтобы загрузить сборку',
  passwordsDiffer: 'Пароли не совпадают',
  passwordSaved: 'Пароль сохранён',
  passwordSavedDetail: 'Не удалось продолжить вход. ',
  logoutFailed: 'Не удалось выйти',
  sessionUnreadable: 'Не удалось прочитать сессию',
  settingsUnreadable: 'Не удалось прочитать настройки',
  recoverSession: 'Войти заново',
  recoverSettings: 'Восстановить настройки',
  recoverSessionHint: 'Повреждённая сессия будет сохранена отдельно. После восстановления войдите в аккаунт.',
  recoverSettingsHint:
    'Будут восстановлены стандартные настройки. Игровые файлы сохранятся, повреждённые настройки останутся отдельно.',
  officialSkin: 'официальный скин загружен',
  noOfficialSkin: 'официальный скин не задан',
  notLinked: 'Сохранится сразу после загрузки.',
  relink: 'Обновить через Microsoft',
  link: 'Загрузить через Microsoft',
});

const RECOVERY = Object.freeze({
  session: {
    status: SESSION_TEXTS.sessionUnreadable,
    button: SESSION_TEXTS.recoverSession,
    hint: SESSION_TEXTS.recoverSessionHint,
    route: 'recoverSession',
  },
  settings: {
    status: SESSION_TEXTS.settingsUnreadable,
    button: SESSION_TEXTS.recoverSettings,
    hint: SESSION_TEXTS.recoverSettingsHint,
    route: 'recoverSettings',
  },
});

// Which stored data the service could not read: its `recovery` wins over the code.
export function recoveryKindOf(error) {
  if (error !== null && typeof error === 'object') {
    if (error.recovery !== undefined && error.recovery !== null && error.recovery !== '') return error.recovery;
    if (error.code === 'SESSION_CORRUPT') return 'session';
    if (error.code === 'SETTINGS_CORRUPT') return 'settings';
  }
  return null;
}

const messageOf = (error) =>
  error !== null && typeof error === 'object' && typeof error.message === 'string' ? error.message : String(error ?? '');

const nonEmpty = (value) => typeof value === 'string' && value !== '';

const JSON_HEADERS = Object.freeze({ 'content-type': 'application/json' });

// Screens that cover the launch panel and can start a sign-out: [screen, its error line].
const LOGOUT_FAILURE_LINES = Object.freeze([
  ['#skinPanel', '#skinError'],
  ['#passwordChange', '#passwordChangeError'],
]);

function fieldValue(form, name) {
  const field = form?.querySelector(`[name="${name}"]`);
  return field ? String(field.value ?? '') : '';
}

// The sign-in screen never keeps a password: one click on "Войти" must not
// sign the previous user back in.
function clearPassword(form) {
  const field = form?.querySelector('[name="password"]');
  if (field) field.value = '';
}

export function createSessionController(options = {}) {
  const {
    document = globalThis.document,
    window = globalThis.window,
    request = defaultRequest,
    setTimeout = (...args) => globalThis.setTimeout(...args),
    clearTimeout = (id) => globalThis.clearTimeout(id),
    now = () => Date.now(),
    $ = (selector) => document.querySelector(selector),
    state,
    refreshSkin = async () => {},
    resetSkin = () => {},
    setSkinPanelOpen = () => {},
    renderDetail = () => {},
    load = async () => {},
    loadContent = async () => {},
    onSessionEnd = () => {},
    onStartupEnd = () => {},
    shell,
  } = options;

  let closed = false;
  const scope = new LifetimeScope({ context: () => state.sessionGeneration });
  const send = createCommand(request);
  // Each request carries the scope's signal, so a new generation aborts it.
  const command = (key, init = {}) => send(key, { ...init, signal: scope.capture().signal });
  const pending = new Set();
  let loginPending = null;
  let passwordPending = null;
  let bootstrapPending = null;
  let logoutPending = null;
  let recoveryKind = null;

  const generation = () => state.sessionGeneration ?? 0;
  const current = (g) => !closed && generation() === g;

  const setHidden = (selector, hidden) => $(selector)?.classList.toggle('hidden', hidden);
  const setText = (selector, text) => {
    const element = $(selector);
    if (element) element.textContent = text;
  };
  const setDisabled = (selector, disabled) => {
    const element = $(selector);
    if (element) element.disabled = disabled;
  };
  const setStatus = (text) => setText('#status', text);

  function nextSessionGeneration() {
    for (const release of [...pending]) release();
    state.sessionGeneration = generation() + 1;
    resetSessionFlags(state);
    scope.invalidate();
    return state.sessionGeneration;
  }

  // The release runs once: when the operation ends or a new generation
  // starts; never after the controller closed.
  function holdPending(button, action = () => {}) {
    const lease = scope.capture();
    const release = scope.own(() => {
      pending.delete(release);
      if (scope.closed || !lease.current()) return;
      action();
      if (button) button.disabled = false;
    });
    pending.add(release);
    return release;
  }

  const microsoftOptions = {
    window,
    request,
    setTimeout,
    clearTimeout,
    now,
    $,
    state,
    currentGeneration: current,
    nextGeneration: nextSessionGeneration,
    refreshMicrosoftSettings: () => refreshMicrosoftSettings(),
    renderAccount: (session, g) => renderAccount(session, g),
    enterSession: (session, g) => enterSession(session, g),
    handleAuthenticationError: (error) => handleAuthenticationError(error),
  };
  // Without a given shell the sign-in finds the page's bridge itself.
  if ('shell' in options) microsoftOptions.shell = shell;
  const microsoft = createMicrosoftSignIn(microsoftOptions);

  function showLocalDataRecovery(error) {
    recoveryKind = recoveryKindOf(error);
    const texts = Object.hasOwn(RECOVERY, recoveryKind ?? '') ? RECOVERY[recoveryKind] : null;
    if (!texts) return false;
    state.localDataRecovery = true;
    setStatus(texts.status);
    renderDetail(messageOf(error));
    // The password screen would cover the recovery button.
    for (const selector of ['#login', '#passwordChange', '#retrySession', '#retryProfiles', '#play']) {
      setHidden(selector, true);
    }
    setDisabled('#play', true);
    setDisabled('#repair', true);
    setText('#recoverLocalData', texts.button);
    setHidden('#recoverLocalData', false);
    setText('#localRecoveryHint', texts.hint);
    setHidden('#localRecoveryHint', false);
    return true;
  }

  async function bootstrap() {
    if (closed || bootstrapPending?.current()) return;
    bootstrapPending = scope.capture();
    const g = generation();
    const retry = $('#retrySession');
    if (retry) retry.disabled = true;
    const release = holdPending(retry, () => {
      bootstrapPending = null;
    });
    try {
      const [session] = await Promise.all([command('session'), command('globalSettings')]);
      if (!current(g)) return;
      state.remoteMode = session?.remote === true;
      if (state.remoteMode) {
        let config;
        try {
          config = await command('microsoftConfig');
        } catch {
          config = { enabled: false };
        }
        if (!current(g)) return;
        const enabled = config?.enabled === true;
        setHidden('#microsoftLogin', !enabled);
        setText('#loginHint', enabled ? SESSION_TEXTS.hintWithMicrosoft : SESSION_TEXTS.hintProjectOnly);
      }
      setHidden('#retrySession', true);
      setHidden('#recoverLocalData', true);
      setHidden('#localRecoveryHint', true);
      await enterSession(session, g);
    } catch (error) {
      if (!current(g)) return;
      if (isAuthenticationError(error)) {
        showLogin(messageOf(error));
        return;
      }
      setStatus(SESSION_TEXTS.connectFailed);
      renderDetail(messageOf(error));
      setHidden('#retrySession', false);
      showLocalDataRecovery(error);
      setHidden('#play', true);
      setDisabled('#repair', true);
      setDisabled('#play', true);
    } finally {
      release();
      // Whatever it loaded has been awaited: nothing more is on its way.
      if (!closed) onStartupEnd();
    }
  }

  async function enterSession(session, g = generation()) {
    if (!current(g)) return;
    const remote = session?.remote === true;
    const user = session?.user ?? null;
    if (remote && !user) {
      showLogin(SESSION_TEXTS.sessionExpired);
      return;
    }
    microsoft.cancel();
    const g2 = nextSessionGeneration();
    state.authenticated = true;
    state.user = user;
    state.localDataRecovery = false;
    setHidden('#login', true);
    setHidden('#play', false);

    if (user?.passwordChangeRequired) {
      state.profile = undefined;
      state.profileChoices = [];
      setHidden('#accountBadge', true);
      setHidden('#logoutButton', true);
      setText('#passwordChangeError', '');
      setHidden('#passwordChange', false);
      setDisabled('#repair', true);
      setDisabled('#play', true);
      setStatus(SESSION_TEXTS.passwordRequired);
      renderDetail(SESSION_TEXTS.passwordRequiredDetail);
      $('#passwordChangeForm')?.querySelector('[name="password"]')?.focus();
      return;
    }

    setHidden('#passwordChange', true);
    setHidden('#logoutButton', false);
    const steps = [
      () => renderAccount(session, g2),
      () => load({ fresh: true }),
      () => loadContent({ fresh: true }),
    ];
    for (const step of steps) {
      if (!current(g2)) return;
      try {
        await step();
      } catch (error) {
        if (!current(g2)) return;
        if (isAuthenticationError(error)) {
          showLogin(messageOf(error));
          return;
        }
        if (!showLocalDataRecovery(error)) renderDetail(messageOf(error));
      }
    }
  }

  async function renderAccount(session, g = generation()) {
    if (!current(g)) return;
    const remote = session?.remote === true;
    const user = session?.user ?? null;
    if (remote && user) {
      const name = nonEmpty(user.playerName) ? user.playerName : String(user.username ?? '');
      setText('#accountPlayerName', name);
      setText('#skinPlayerName', name);
      setHidden('#accountBadge', false);
      try {
        await refreshSkin();
      } catch (error) {
        if (!current(g)) return;
        if (error?.status === 401) throw error;
        setText('#skinError', messageOf(error));
      }
    } else if (!remote) {
      const settings = await command('settings');
      if (!current(g)) return;
      setText('#accountPlayerName', String(settings?.playerName ?? ''));
      setHidden('#accountBadge', false);
    } else {
      setHidden('#accountBadge', true);
    }
  }

  function showLogin(message = '') {
    if (closed) return;
    nextSessionGeneration();
    microsoft.cancel();
    Object.assign(state, {
      authenticated: false,
      user: null,
      profile: undefined,
      profileChoices: [],
      profileLoadError: null,
      gameAccess: null,
      localDataRecovery: false,
      settingsOpen: false,
    });
    onSessionEnd();
    for (const selector of [
      '#retrySession',
      '#retryProfiles',
      '#contentRecovery',
      '#contentError',
      '#retryContent',
      '#recoverLocalData',
      '#localRecoveryHint',
    ]) {
      setHidden(selector, true);
    }
    resetSkin();
    setHidden('#accountBadge', true);
    setDisabled('#repair', true);
    setDisabled('#play', true);
    setHidden('#optionalSection', true);
    $('#optionalGroups')?.replaceChildren();
    setHidden('#settings', true);
    document?.body?.classList.remove('settings-open');
    setSkinPanelOpen(false);
    setHidden('#passwordChange', true);
    setHidden('#logoutButton', true);
    clearPassword($('#loginForm'));
    setHidden('#login', false);
    setText('#loginError', message ?? '');
    setStatus(SESSION_TEXTS.loginRequired);
    renderDetail(SESSION_TEXTS.loginRequiredDetail);
  }

  async function submitLogin(event) {
    event?.preventDefault();
    if (loginPending?.current()) return;
    microsoft.cancel();
    const g = nextSessionGeneration();
    loginPending = scope.capture();
    const form = $('#loginForm');
    const button = form?.querySelector('button[type="submit"]') ?? null;
    if (button) button.disabled = true;
    setText('#loginError', '');
    const release = holdPending(button, () => {
      loginPending = null;
    });
    try {
      const body = JSON.stringify({ username: fieldValue(form, 'username'), password: fieldValue(form, 'password') });
      const reply = await command('login', { headers: JSON_HEADERS, body });
      if (current(g)) clearPassword(form);
      if (current(g)) await enterSession({ remote: state.remoteMode === true, user: reply?.user ?? null }, g);
    } catch (error) {
      if (current(g)) showLogin(messageOf(error));
    } finally {
      release();
    }
  }

  async function submitPasswordChange(event) {
    event?.preventDefault();
    if (passwordPending?.current()) return;
    setText('#passwordChangeError', '');
    const form = $('#passwordChangeForm');
    const password = fieldValue(form, 'password');
    if (password !== fieldValue(form, 'confirmation')) {
      setText('#passwordChangeError', SESSION_TEXTS.passwordsDiffer);
      return;
    }
    const g = generation();
    passwordPending = scope.capture();
    const button = form?.querySelector('button') ?? null;
    if (button) button.disabled = true;
    const release = holdPending(button, () => {
      passwordPending = null;
    });
    try {
      let reply;
      try {
        reply = await command('changePassword', { headers: JSON_HEADERS, body: JSON.stringify({ password }) });
      } catch (error) {
        if (!current(g) || handleAuthenticationError(error) || showLocalDataRecovery(error)) return;
        setText('#passwordChangeError', messageOf(error));
        return;
      }
      if (!current(g)) return;
      form?.reset?.();
      const replyUser = reply?.user !== null && typeof reply?.user === 'object' ? reply.user : null;
      state.user = { ...(state.user ?? {}), ...(replyUser ?? {}), passwordChangeRequired: false };
      setHidden('#passwordChange', true);
      let session;
      if (replyUser) {
        session = { remote: state.remoteMode === true, user: replyUser };
      } else {
        try {
          session = await command('session');
        } catch (error) {
          if (!current(g)) return;
          setStatus(SESSION_TEXTS.passwordSaved);
          renderDetail(SESSION_TEXTS.passwordSavedDetail + messageOf(error));
          setHidden('#retrySession', false);
          setHidden('#play', true);
          return;
        }
      }
      if (current(g)) await enterSession(session, g);
    } finally {
      release();
    }
  }

  function logoutToLogin() {
    if (closed) return Promise.resolve();
    if (logoutPending) return logoutPending;
    const g = nextSessionGeneration();
    microsoft.cancel();
    const failed = (error) => {
      const detail = messageOf(error);
      setStatus(SESSION_TEXTS.logoutFailed);
      renderDetail(detail);
      // The launch panel lies under an open skin panel or the password screen:
      // say it where the user acted; that screen stays.
      for (const [screen, line] of LOGOUT_FAILURE_LINES) {
        const element = $(screen);
        if (element && !element.classList.contains('hidden')) {
          setText(line, detail ? `${SESSION_TEXTS.logoutFailed} · ${detail}` : SESSION_TEXTS.logoutFailed);
        }
      }
    };
    logoutPending = (async () => {
      try {
        await command('logout');
        if (current(g)) showLogin();
      } catch (error) {
        if (!current(g)) return;
        let session;
        try {
          session = await command('session');
        } catch (readError) {
          if (!current(g) || showLocalDataRecovery(readError)) return;
          failed(error);
          return;
        }
        if (!current(g)) return;
        if (session?.remote === true && !session.user) showLogin();
        else failed(error);
      } finally {
        logoutPending = null;
      }
    })();
    return logoutPending;
  }

  async function recoverLocalData() {
    const texts = Object.hasOwn(RECOVERY, recoveryKind ?? '') ? RECOVERY[recoveryKind] : null;
    if (!texts) return;
    const g = generation();
    const button = $('#recoverLocalData');
    if (button) button.disabled = true;
    const release = holdPending(button);
    try {
      await command(texts.route);
      if (current(g)) await bootstrap();
    } catch (error) {
      if (current(g)) renderDetail(messageOf(error));
    } finally {
      release();
    }
  }

  function handleAuthenticationError(error) {
    if (closed || !isAuthenticationError(error)) return false;
    showLogin(messageOf(error));
    return true;
  }

  async function refreshMicrosoftSettings() {
    if (closed) return null;
    const g = generation();
    if (state.remoteMode !== true) {
      setHidden('#microsoftSettings', true);
      return null;
    }
    const config = await command('microsoftConfig');
    if (!current(g)) return null;
    const enabled = config?.enabled === true;
    setHidden('#microsoftSettings', !enabled);
    if (!enabled) return null;
    let status;
    try {
      status = await command('microsoftStatus');
    } catch (error) {
      if (current(g)) handleAuthenticationError(error);
      throw error;
    }
    if (!current(g)) return null;
    const linked = status?.linked === true;
    setText(
      '#microsoftStatus',
      linked
        ? `${String(status.minecraftName ?? '')} · ${status.officialSkin ? SESSION_TEXTS.officialSkin : SESSION_TEXTS.noOfficialSkin}`
        : SESSION_TEXTS.notLinked,
    );
    setText('#linkMicrosoftLabel', linked ? SESSION_TEXTS.relink : SESSION_TEXTS.link);
    return status;
  }

  // Handlers are promises; their failures are drawn where they happen.
  const quiet = (fn) => (event) => {
    Promise.resolve(fn(event)).catch((error) => globalThis.console?.warn('Session action failed:', error));
  };
  const on = (selector, type, handler) => {
    const element = $(selector);
    if (element) scope.listen(element, type, quiet(handler));
  };
  on('#linkMicrosoft', 'click', () => microsoft.start('link'));
  on('#microsoftLogin', 'click', () => microsoft.start('login'));
  on('#loginForm', 'submit', submitLogin);
  on('#passwordChangeForm', 'submit', submitPasswordChange);
  on('#logoutButton', 'click', () => logoutToLogin());
  on('#passwordChangeLogout', 'click', () => logoutToLogin());
  on('#retrySession', 'click', () => bootstrap());
  on('#recoverLocalData', 'click', recoverLocalData);
  if (window?.addEventListener) scope.listen(window, 'pagehide', () => microsoft.cancel());

  return {
    bootstrap,
    enterSession,
    showLogin,
    logoutToLogin,
    handleAuthenticationError,
    renderAccount,
    refreshMicrosoftSettings,
    nextSessionGeneration,
    holdPending,
    close() {
      if (closed) return;
      closed = true;
      microsoft.close();
      scope.close();
    },
  };
}
