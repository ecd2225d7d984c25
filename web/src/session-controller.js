// Session of the page. For now a local session is entered at start; the
// sign-in screen only shows why the session ended.
import { resetSessionFlags } from './ui-state.js';

const TEXT = Object.freeze({
  signInRequired: 'Требуется вход',
  signInDetail: 'Авторизуйтесь, чтобы загрузить сборку',
});

export function createSessionController(options = {}) {
  const { $, state, load = async () => {}, loadContent = async () => {}, onSessionEnd = () => {}, renderDetail = () => {} } = options;
  let closed = false;

  const nextGeneration = () => {
    state.sessionGeneration = (state.sessionGeneration ?? 0) + 1;
    resetSessionFlags(state);
  };

  async function enterSession() {
    if (closed) return;
    state.authenticated = true;
    nextGeneration();
    $('#login')?.classList.add('hidden');
    $('#play')?.classList.remove('hidden');
    // Load failures are drawn by the loader itself.
    await Promise.allSettled([load({ fresh: true }), loadContent({ fresh: true })]);
  }

  function showLogin(message = '') {
    if (closed) return;
    nextGeneration();
    state.authenticated = false;
    state.user = null;
    state.profile = undefined;
    state.profileChoices = [];
    state.profileLoadError = null;
    state.gameAccess = null;
    state.localDataRecovery = false;
    state.settingsOpen = false;
    onSessionEnd();
    for (const id of ['#retryProfiles', '#contentRecovery', '#contentError', '#retryContent']) {
      $(id)?.classList.add('hidden');
    }
    const error = $('#loginError');
    if (error) error.textContent = message ?? '';
    $('#login')?.classList.remove('hidden');
    for (const id of ['#play', '#repair']) {
      const button = $(id);
      if (button) button.disabled = true;
    }
    const status = $('#status');
    if (status) status.textContent = TEXT.signInRequired;
    renderDetail(TEXT.signInDetail);
  }

  return {
    bootstrap: () => enterSession(),
    enterSession,
    showLogin,
    async logoutToLogin() {
      showLogin();
    },
    handleAuthenticationError(error) {
      const code = error?.code;
      if (code !== 'AUTH_REQUIRED' && code !== 'ACCOUNT_DISABLED') return false;
      showLogin(error.message);
      return true;
    },
    renderAccount() {},
    async refreshMicrosoftSettings() {},
    close() {
      closed = true;
    },
  };
}
