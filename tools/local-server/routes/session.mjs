// Session and accounts: the session record, sign-in against the world's
// accounts, sign-out and password change.
import { AUTH_REQUIRED, fail, needsUser, ok } from './common.mjs';

export function createSessionRoutes(ctx) {
  const session = () => ctx.world().session;

  return {
    'GET /api/session': () => ok({ remote: session().remote, user: session().user }),

    'POST /api/auth/login': ({ json }) => {
      const username = typeof json?.username === 'string' ? json.username : '';
      const password = typeof json?.password === 'string' ? json.password : '';
      if (!session().remote) {
        return ok({ user: { username, playerName: '', passwordChangeRequired: false } });
      }
      const account = session().accounts.find((a) => a.username === username && a.password === password);
      if (!account) return fail(401, 'Неверный логин или пароль');
      session().user = structuredClone(account.user);
      return ok({ user: session().user });
    },

    'POST /api/auth/logout': () => {
      session().user = null;
      return ok({});
    },

    'POST /api/account/password': ({ json }) => {
      if (needsUser(ctx.world())) return AUTH_REQUIRED();
      const password = typeof json?.password === 'string' ? json.password : '';
      if (password.length < 10) return fail(400, 'Пароль должен быть не короче 10 символов', { code: 'PASSWORD_TOO_SHORT' });
      const user = session().user;
      if (!user) return ok({});
      user.passwordChangeRequired = false;
      const account = session().accounts.find((a) => a.username === user.username);
      if (account) {
        account.password = password;
        account.user.passwordChangeRequired = false;
      }
      return ok({ user });
    },
  };
}
