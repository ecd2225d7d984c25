// Session and accounts: the session record, sign-in against the world's
// accounts, password change, recovery, and the Microsoft sign-in and link.
import { AUTH_REQUIRED, fail, needsUser, ok } from './common.mjs';

export function createSessionRoutes(ctx) {
  const session = () => ctx.world().session;
  const attempts = new Map();
  let attemptCount = 0;

  const startAttempt = (intent, headers) => {
    const attemptId = `standin-attempt-${++attemptCount}`;
    attempts.set(attemptId, { attemptId, intent, status: 'pending', error: '', code: '' });
    // The sign-in page is the stand-in's own callback, so nothing leaves the machine.
    const url = `http://${headers.host}/api/auth/microsoft/callback?attemptId=${encodeURIComponent(attemptId)}`;
    return ok({ url, attemptId });
  };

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

    'POST /api/recovery/session': () => {
      session().user = null;
      return ok({});
    },

    'GET /api/auth/microsoft/config': () => ok({ enabled: Boolean(session().microsoft.enabled) }),

    'GET /api/account/microsoft': () => (needsUser(ctx.world()) ? AUTH_REQUIRED() : ok(session().microsoft.status)),

    'POST /api/auth/microsoft/start': ({ headers }) => startAttempt('login', headers),

    'POST /api/account/microsoft/start': ({ headers }) => (needsUser(ctx.world()) ? AUTH_REQUIRED() : startAttempt('link', headers)),

    'GET /api/auth/microsoft/result': ({ query }) => {
      const id = new URLSearchParams(query).get('attemptId');
      const attempt = id ? attempts.get(id) : [...attempts.values()].at(-1);
      return ok(attempt ?? { attemptId: id, intent: 'login', status: 'error', error: 'Попытка входа не найдена', code: 'ATTEMPT_NOT_FOUND' });
    },

    // Plays the sign-in page: the attempt succeeds with the world's first
    // account (or its signed-in user for a link).
    'GET /api/auth/microsoft/callback': ({ query }) => {
      const attempt = attempts.get(new URLSearchParams(query).get('attemptId') ?? '');
      if (!attempt || attempt.status !== 'pending') return ok({ done: false });
      const account = session().accounts[0];
      if (attempt.intent === 'login') {
        if (!account) {
          Object.assign(attempt, { status: 'error', error: 'Аккаунт Microsoft не привязан', code: 'MICROSOFT_NOT_LINKED' });
          return ok({ done: false });
        }
        session().user = structuredClone(account.user);
      } else {
        session().microsoft.status = { ...session().microsoft.status, linked: true };
      }
      attempt.status = 'success';
      return ok({ done: true });
    },
  };
}
