// Session, sign-in and sign-out. Placeholder: no session is entered.

export function createSessionController() {
  return {
    async bootstrap() {},
    async enterSession() {},
    showLogin() {},
    async logoutToLogin() {},
    handleAuthenticationError() {
      return false;
    },
    renderAccount() {},
    async refreshMicrosoftSettings() {},
    close() {},
  };
}
