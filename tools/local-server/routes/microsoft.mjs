// Microsoft sign-in and link, and the recovery of stored session and
// settings. An attempt's results follow the world's script
// (`session.microsoft.results`, one per poll, the last repeating); without a
// script the attempt stays pending until the callback route plays the
// sign-in page.
import { AUTH_REQUIRED, needsUser, ok } from './common.mjs';

// Same form as a real sign-in address; `{attemptId}` is filled in. Tests
// answer it themselves (request routing, a recording https handler).
export const DEFAULT_SIGN_IN_URL =
  'https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize' +
  '?client_id=00000000-0000-0000-0000-000000000000&response_type=code' +
  '&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcallback&scope=XboxLive.signin%20offline_access&state={attemptId}';

export function createMicrosoftRoutes(ctx) {
  const session = () => ctx.world().session;
  const microsoft = () => session().microsoft;
  const attempts = new Map();
  let attemptCount = 0;

  // A successful attempt signs in the scripted account (default: the first)
  // or links the signed-in user.
  function succeed(attempt) {
    if (attempt.intent === 'login') {
      const name = microsoft().account;
      const account = session().accounts.find((a) => a.username === name) ?? session().accounts[0];
      if (!account) {
        Object.assign(attempt, { status: 'error', error: 'Аккаунт Microsoft не привязан', code: 'MICROSOFT_NOT_LINKED' });
        return;
      }
      session().user = structuredClone(account.user);
    } else {
      microsoft().status = { ...microsoft().status, ...(microsoft().linkStatus ?? {}), linked: true };
    }
    attempt.status = 'success';
  }

  const startAttempt = (intent) => {
    const attemptId = `standin-attempt-${++attemptCount}`;
    const script = Array.isArray(microsoft().results) ? structuredClone(microsoft().results) : null;
    attempts.set(attemptId, { attemptId, intent, status: 'pending', error: '', code: '', script, polls: 0 });
    const template = typeof microsoft().signInUrl === 'string' ? microsoft().signInUrl : DEFAULT_SIGN_IN_URL;
    return ok({ url: template.replaceAll('{attemptId}', encodeURIComponent(attemptId)), attemptId });
  };

  const view = ({ attemptId, intent, status, error, code }) => ({ attemptId, intent, status, error, code });

  return {
    'POST /api/recovery/session': () => {
      session().user = null;
      return ok({});
    },

    'POST /api/recovery/settings': () => {
      ctx.world().settings.settings = ctx.pristine().settings.settings;
      return ok({});
    },

    'GET /api/auth/microsoft/config': () => ok({ enabled: Boolean(microsoft().enabled) }),

    'GET /api/account/microsoft': () => (needsUser(ctx.world()) ? AUTH_REQUIRED() : ok(microsoft().status)),

    'POST /api/auth/microsoft/start': () => startAttempt('login'),

    'POST /api/account/microsoft/start': () => (needsUser(ctx.world()) ? AUTH_REQUIRED() : startAttempt('link')),

    'GET /api/auth/microsoft/result': ({ query }) => {
      const id = new URLSearchParams(query).get('attemptId');
      const attempt = id ? attempts.get(id) : [...attempts.values()].at(-1);
      if (!attempt) {
        return ok({ attemptId: id, intent: 'login', status: 'error', error: 'Попытка входа не найдена', code: 'ATTEMPT_NOT_FOUND' });
      }
      if (attempt.script && attempt.status === 'pending' && attempt.script.length > 0) {
        const step = attempt.script[Math.min(attempt.polls, attempt.script.length - 1)];
        attempt.polls += 1;
        if (step.status === 'success') succeed(attempt);
        else if (step.status === 'error') Object.assign(attempt, { status: 'error', error: step.error ?? '', code: step.code ?? '' });
        // Any other step (pending, or a reply of its own) is answered as written.
        else if (step.status !== 'pending') return ok({ ...view(attempt), ...step });
      }
      return ok(view(attempt));
    },

    // Plays the sign-in page: the attempt succeeds.
    'GET /api/auth/microsoft/callback': ({ query }) => {
      const attempt = attempts.get(new URLSearchParams(query).get('attemptId') ?? '');
      if (!attempt || attempt.status !== 'pending') return ok({ done: false });
      succeed(attempt);
      return ok({ done: attempt.status === 'success' });
    },
  };
}
