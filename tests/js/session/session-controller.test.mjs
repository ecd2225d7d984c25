import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeDocument, FakeEvent, loadHtml } from '../fake-dom.mjs';
import { FakeClock, settle } from '../fake-clock.mjs';
import { LocalApiError } from '../../../web/src/frame/local-api.js';
import { SESSION_TEXTS as T, createSessionController, recoveryKindOf } from '../../../web/src/session/session-controller.js';

const PAGE = new URL('../../../web/index.html', import.meta.url);

const ALEX = { username: 'alex', playerName: 'Alex_Stone', passwordChangeRequired: false };

// Answers by "METHOD /path"; a function answer gets the parsed body.
function setup(routes = {}) {
  const document = loadHtml(PAGE);
  const window = new FakeDocument();
  const clock = new FakeClock();
  const state = {};
  const calls = [];
  const answers = {
    'GET /api/session': { remote: true, user: null },
    'GET /api/settings/global': {},
    'GET /api/settings': { playerName: 'Steve' },
    'GET /api/auth/microsoft/config': { enabled: true },
    'POST /api/auth/login': { user: ALEX },
    'POST /api/auth/logout': {},
    'POST /api/account/password': { user: { ...ALEX } },
    'POST /api/auth/microsoft/start': { url: 'https://login.example/a', attemptId: 'a1' },
    'POST /api/account/microsoft/start': { url: 'https://login.example/a', attemptId: 'a1' },
    'GET /api/auth/microsoft/result': { attemptId: 'a1', intent: 'login', status: 'pending' },
    ...routes,
  };
  const request = async (url, init = {}) => {
    const key = `${init.method ?? 'GET'} ${url.split('?')[0]}`;
    const body = init.body === undefined ? undefined : JSON.parse(init.body);
    calls.push(body === undefined ? key : [key, body]);
    const answer = answers[key];
    if (answer instanceof Error) throw answer;
    return typeof answer === 'function' ? answer(body) : structuredClone(answer);
  };
  const details = [];
  const controller = createSessionController({
    document,
    window,
    request,
    ...clock.timers,
    $: (selector) => document.querySelector(selector),
    state,
    shell: null,
    renderDetail: (text) => details.push(text),
    load: async () => calls.push('load'),
    loadContent: async () => calls.push('loadContent'),
  });
  const $ = (selector) => document.querySelector(selector);
  const fill = (form, values) => {
    for (const [name, value] of Object.entries(values)) {
      Object.defineProperty($(form).querySelector(`[name="${name}"]`), 'value', { value, configurable: true, writable: true });
    }
  };
  const submit = (form) => $(form).dispatchEvent(new FakeEvent('submit'));
  const visible = (selector) => !$(selector).classList.contains('hidden');
  return { document, window, clock, state, calls, controller, details, $, fill, submit, visible };
}

test('recovery kind', () => {
  const cases = [
    [{ recovery: 'settings', code: 'SESSION_CORRUPT' }, 'settings'],
    [{ recovery: 'session', code: 'OTHER' }, 'session'],
    [{ code: 'SESSION_CORRUPT' }, 'session'],
    [{ code: 'SETTINGS_CORRUPT' }, 'settings'],
    [{ code: 'AUTH_REQUIRED' }, null],
    [new LocalApiError('x'), null],
    ['SESSION_CORRUPT', null],
    [undefined, null],
  ];
  for (const [error, kind] of cases) assert.equal(recoveryKindOf(error), kind, JSON.stringify(error));
});

test('recovery screen texts by kind', async (t) => {
  const cases = [
    { error: { code: 'SESSION_CORRUPT' }, status: T.sessionUnreadable, button: T.recoverSession, post: 'POST /api/recovery/session' },
    {
      error: { code: 'OTHER', recovery: 'settings' },
      status: T.settingsUnreadable,
      button: T.recoverSettings,
      post: 'POST /api/recovery/settings',
    },
  ];
  for (const c of cases) {
    await t.test(c.post, async () => {
      const failure = new LocalApiError('повреждено', { status: 500, ...c.error });
      const context = setup({ 'GET /api/session': failure, 'POST /api/recovery/session': {}, 'POST /api/recovery/settings': {} });
      const { controller, $, visible, calls, details, state } = context;
      await controller.bootstrap();
      assert.equal($('#status').textContent, c.status);
      assert.equal(details.at(-1), 'повреждено');
      assert.equal($('#recoverLocalData').textContent, c.button);
      assert.ok(visible('#recoverLocalData') && visible('#localRecoveryHint'));
      assert.ok(!visible('#play') && !visible('#login'));
      assert.equal(state.localDataRecovery, true);
      calls.length = 0;
      $('#recoverLocalData').click();
      await settle();
      assert.deepEqual(calls.slice(0, 3), [c.post, 'GET /api/session', 'GET /api/settings/global']);
    });
  }
});

test('session generation moves', async (t) => {
  const cases = [
    {
      name: 'a sign-in submit and its session entry: 2',
      moves: 2,
      run: async ({ fill, submit }) => {
        fill('#loginForm', { username: 'alex', password: 'pw' });
        submit('#loginForm');
        await settle();
      },
    },
    { name: 'showLogin: 1', moves: 1, run: async ({ controller }) => controller.showLogin('x') },
    {
      name: 'the start of a sign-out: 1',
      moves: 1,
      run: async ({ controller, calls, state }) => {
        const first = controller.logoutToLogin();
        const started = state.sessionGeneration;
        assert.equal(controller.logoutToLogin(), first, 'a second sign-out joins the first');
        await first;
        return {
          generation: started,
          after: () => assert.equal(calls.filter((c) => c === 'POST /api/auth/logout').length, 1),
        };
      },
    },
    { name: 'the start of a Microsoft login: 1', moves: 1, run: async ({ $ }) => $('#microsoftLogin').click() },
    { name: 'a link: 0', moves: 0, run: async ({ $ }) => $('#linkMicrosoft').click() },
    {
      name: 'a password change: 0',
      moves: 0,
      session: { remote: true, user: { ...ALEX, passwordChangeRequired: true } },
      // Saved, but the session cannot be read again: no session entry follows.
      routes: { 'POST /api/account/password': {} },
      run: async ({ fill, submit, $ }) => {
        fill('#passwordChangeForm', { password: 'long enough pw', confirmation: 'long enough pw' });
        submit('#passwordChangeForm');
        await settle();
        return { after: () => assert.equal($('#status').textContent, T.passwordSaved) };
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      let sessionReads = 0;
      const context = setup({
        'GET /api/session': () => {
          if (++sessionReads > 1) throw new LocalApiError('нет связи');
          return { remote: true, user: ALEX };
        },
        ...c.routes,
      });
      const { controller, state } = context;
      await controller.bootstrap();
      if (c.session) await controller.enterSession(c.session);
      const before = state.sessionGeneration;
      const result = await c.run(context);
      await settle();
      result?.after?.();
      assert.equal((result?.generation ?? state.sessionGeneration) - before, c.moves);
      controller.close();
    });
  }
});

test('a held sign-in reply is dropped once a Microsoft login starts', async () => {
  let answer;
  const context = setup({
    'POST /api/auth/login': () => new Promise((resolve) => (answer = resolve)),
  });
  const { controller, fill, submit, $, state, calls } = context;
  await controller.bootstrap();
  fill('#loginForm', { username: 'alex', password: 'pw' });
  submit('#loginForm');
  submit('#loginForm');
  await settle();
  assert.equal(calls.filter((c) => Array.isArray(c) && c[0] === 'POST /api/auth/login').length, 1);
  $('#microsoftLogin').click();
  await settle();
  answer({ user: ALEX });
  await settle();
  assert.equal(state.authenticated, false);
  assert.ok(context.visible('#login'));
  controller.close();
});

test('names and messages are written as text', async () => {
  const context = setup({
    'GET /api/session': { remote: true, user: { username: 'u', playerName: '<b>x</b>' } },
  });
  const { controller, $, document } = context;
  await controller.bootstrap();
  assert.equal($('#accountPlayerName').textContent, '<b>x</b>');
  controller.showLogin('<b>x</b>');
  assert.equal($('#loginError').textContent, '<b>x</b>');
  assert.equal(document.querySelectorAll('b').length, 0);
  controller.close();
});

test('the sign-in screen keeps no password', async (t) => {
  const password = ({ $ }) => $('#loginForm').querySelector('[name="password"]').value;
  const login = ({ $ }) => $('#loginForm').querySelector('[name="username"]').value;
  // [name, routes, what brings the sign-in screen back (or not), expected login kept]
  const cases = [
    ['after a sign-out', {}, async ({ controller }) => controller.logoutToLogin()],
    ['after an expired session', {}, async ({ controller }) => controller.handleAuthenticationError(new LocalApiError('Сессия истекла', { code: 'AUTH_REQUIRED' }))],
    ['after a refused sign-in', { 'POST /api/auth/login': new LocalApiError('Неверный пароль', { status: 401 }) }, null],
  ];
  for (const [name, routes, after] of cases) {
    await t.test(name, async () => {
      const context = setup(routes);
      const { controller, fill, submit, state } = context;
      await controller.bootstrap();
      fill('#loginForm', { username: 'alex', password: 'correct horse battery' });
      submit('#loginForm');
      await settle();
      if (after) {
        assert.equal(state.authenticated, true);
        assert.equal(password(context), '', 'cleared after a successful sign-in');
        fill('#loginForm', { username: 'alex', password: 'typed again' });
        await after(context);
        await settle();
      }
      assert.equal(state.authenticated, false);
      assert.ok(context.visible('#login'));
      assert.equal(password(context), '');
      assert.equal(login(context), 'alex', 'the login may stay');
      controller.close();
    });
  }
});

test('a failed sign-out shows on the screen it was started from, which stays', async (t) => {
  const busy = new LocalApiError('Сервис занят', { status: 500 });
  const silent = new LocalApiError('', { status: 500 });
  const local = { remote: false, user: null };
  const mustChange = { remote: true, user: { ...ALEX, passwordChangeRequired: true } };
  // [name, session reply, sign-out error, how the sign-out starts, error line, its expected text, screen that stays]
  const cases = [
    ['skin panel open', local, busy, ({ $ }) => $('#skinPanel').classList.remove('hidden'), '#skinError', 'Не удалось выйти · Сервис занят', '#skinPanel'],
    ['skin panel closed', local, busy, () => {}, '#skinError', '', null],
    ['new-password screen', mustChange, busy, null, '#passwordChangeError', 'Не удалось выйти · Сервис занят', '#passwordChange'],
    ['new-password screen, no message', mustChange, silent, null, '#passwordChangeError', 'Не удалось выйти', '#passwordChange'],
  ];
  for (const [name, session, failure, prepare, line, expected, stays] of cases) {
    await t.test(name, async () => {
      const context = setup({ 'POST /api/auth/logout': failure, 'GET /api/session': session });
      const { controller, $, details, visible } = context;
      await controller.bootstrap();
      if (prepare) {
        prepare(context);
        await controller.logoutToLogin();
      } else {
        assert.ok(visible('#passwordChange'));
        $('#passwordChangeLogout').dispatchEvent(new FakeEvent('click'));
        await settle();
      }
      assert.equal($('#status').textContent, T.logoutFailed);
      assert.equal(details.at(-1), failure.message);
      assert.equal($(line).textContent, expected);
      if (stays) assert.ok(visible(stays), `${stays} stays`);
      assert.ok(!visible('#login'));
      controller.close();
    });
  }
});
