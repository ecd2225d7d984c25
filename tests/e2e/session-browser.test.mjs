// Sign-in, password change, sign-out, local-data recovery and Microsoft
// sign-in on the built interface in Chromium against the stand-in (remote
// and local worlds). The Microsoft sign-in address is answered by request
// routing, so the popup really opens and nothing leaves the machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { browser, shown, textOf as text, useChromium, waitShown, waitText, withInterface } from './interface-support.mjs';
import { shellCallsOf } from './fake-shell.mjs';
import { DEFAULT_SIGN_IN_URL } from '../../tools/local-server/routes/microsoft.mjs';

useChromium();

const TEXTS = {
  expired: 'Сессия истекла — войдите заново',
  wrongPassword: 'Неверный логин или пароль',
  connectFailed: 'Не удалось подключиться',
  connection: 'Не удалось связаться с лаунчером. Проверьте соединение и повторите попытку.',
  retry: 'Повторить подключение',
  differ: 'Пароли не совпадают',
  saved: 'Пароль сохранён',
  microsoftFailed: 'Не удалось войти через Microsoft. Попробуйте снова.',
};

const SIGN_IN_PAGE = 'https://login.microsoftonline.com/**';

async function signIn(page, username, password) {
  await waitShown(page, '#login');
  await page.fill('#loginForm [name="username"]', username);
  await page.fill('#loginForm [name="password"]', password);
  await page.click('#loginForm button[type="submit"]');
}

const count = (standin, method, path) =>
  standin.requests(path).filter((r) => r.method === method).length;

// Answers the sign-in address with a small page of our own.
const routeSignInPage = (context) =>
  context.route(SIGN_IN_PAGE, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>Sign in</title><p>Sign in</p>' }),
  );

test('remote world as a new user: expired session, wrong and right password, sign-out, forced password change', (t) =>
  withInterface(t, { browser, world: 'remote', allowFailures: [/^401 POST \/api\/auth\/login$/] }, async ({ page, standin }) => {
    await waitShown(page, '#login');
    assert.equal(await text(page, '#loginError'), TEXTS.expired);
    assert.equal(await shown(page, '#microsoftLogin'), true);

    await signIn(page, 'alex', 'wrong password');
    await waitText(page, '#loginError', TEXTS.wrongPassword);

    await signIn(page, 'alex', 'correct horse battery');
    await page.waitForFunction(() => document.querySelector('#login').classList.contains('hidden'));
    await waitShown(page, '#accountBadge');
    assert.equal(await text(page, '#accountPlayerName'), 'Alex_Stone');
    await waitFor(
      () => count(standin, 'GET', '/api/profiles') > 0 && count(standin, 'GET', '/api/content') > 0,
      20000,
      'builds and content loaded',
    );

    await page.evaluate(() => document.querySelector('#logoutButton').click());
    await waitShown(page, '#login');
    assert.equal(await text(page, '#loginError'), '');
    assert.equal(await shown(page, '#accountBadge'), false);

    await signIn(page, 'mira', 'temporary pass');
    await waitShown(page, '#passwordChange');
    assert.equal(await text(page, '#status'), 'Требуется смена пароля');
    await page.fill('#passwordChangeForm [name="password"]', 'a new long password');
    await page.fill('#passwordChangeForm [name="confirmation"]', 'a new long password');
    await page.click('#passwordChangeForm button[type="submit"]');
    await page.waitForFunction(() => document.querySelector('#passwordChange').classList.contains('hidden'));
    await waitText(page, '#accountPlayerName', 'Mira_Vale');
    assert.equal(count(standin, 'POST', '/api/account/password'), 1);
  }));

test('a session read that fails at start offers a retry that works once the server answers', (t) =>
  withInterface(t, { browser, world: 'remote' }, async ({ page, problems }) => {
    let blocked = true;
    await page.route('**/api/session', (route) => (blocked ? route.abort() : route.continue()));
    await page.reload({ waitUntil: 'load' });
    await waitText(page, '#status', TEXTS.connectFailed);
    assert.equal(await text(page, '#detail'), TEXTS.connection);
    await waitShown(page, '#retrySession');
    assert.equal(await text(page, '#retrySession'), TEXTS.retry);
    blocked = false;
    await page.click('#retrySession');
    await waitText(page, '#loginError', TEXTS.expired);
    assert.equal(await shown(page, '#retrySession'), false);
    // The aborted read is the browser's own console line.
    problems.splice(0, problems.length, ...problems.filter((p) => !/ERR_FAILED/.test(p)));
  }));

test('duplicates: one sign-in request for a double submit, one sign-out for a double click', (t) =>
  withInterface(t, { browser, world: 'remote' }, async ({ page, standin }) => {
    await waitShown(page, '#login');
    await standin.control('fixture', { route: 'POST /api/auth/login', hold: true });
    await page.fill('#loginForm [name="username"]', 'alex');
    await page.fill('#loginForm [name="password"]', 'correct horse battery');
    await page.evaluate(() => {
      const form = document.querySelector('#loginForm');
      form.requestSubmit();
      form.requestSubmit();
    });
    await waitFor(() => count(standin, 'POST', '/api/auth/login') === 1, 20000, 'the sign-in request');
    await standin.control('release', {});
    await waitShown(page, '#accountBadge');
    assert.equal(count(standin, 'POST', '/api/auth/login'), 1);

    await standin.control('fixture', { route: 'POST /api/auth/logout', hold: true });
    await page.evaluate(() => {
      document.querySelector('#logoutButton').click();
      document.querySelector('#logoutButton').click();
    });
    await waitFor(() => count(standin, 'POST', '/api/auth/logout') === 1, 20000, 'the sign-out request');
    await standin.control('release', {});
    await waitShown(page, '#login');
    assert.equal(count(standin, 'POST', '/api/auth/logout'), 1);
  }));

test('a sign-in reply held until "Войти через Microsoft" is pressed is dropped', (t) =>
  withInterface(t, { browser, world: 'remote' }, async ({ page, standin, context }) => {
    await routeSignInPage(context);
    await standin.control('fixture', { world: { session: { microsoft: { enabled: true, results: [{ status: 'pending' }] } } } });
    await waitShown(page, '#login');
    await standin.control('fixture', { route: 'POST /api/auth/login', hold: true });
    await page.fill('#loginForm [name="username"]', 'alex');
    await page.fill('#loginForm [name="password"]', 'correct horse battery');
    await page.click('#loginForm button[type="submit"]');
    await waitFor(() => count(standin, 'POST', '/api/auth/login') === 1, 20000, 'the sign-in request');
    const popup = context.waitForEvent('page');
    await page.click('#microsoftLogin');
    await popup;
    await standin.control('release', {});
    await waitFor(() => count(standin, 'GET', '/api/auth/microsoft/result') >= 2, 20000, 'two polls');
    assert.equal(await shown(page, '#login'), true);
    assert.equal(await shown(page, '#accountBadge'), false);
    assert.equal(count(standin, 'GET', '/api/profiles'), 0);
  }));

// Where the fault arrives, and what the test does to get there.
const STAGES = [
  {
    name: 'at start',
    world: 'remote',
    route: 'GET /api/session',
    reach: async () => {},
  },
  {
    name: 'while loading the session',
    world: 'local',
    route: 'GET /api/settings',
    reach: async () => {},
  },
  {
    name: 'at password change',
    world: 'remote',
    route: 'POST /api/account/password',
    // The start is over before the fault is scripted, so it cannot take it.
    ready: (page) => waitShown(page, '#login'),
    reach: async (page) => {
      await signIn(page, 'mira', 'temporary pass');
      await waitShown(page, '#passwordChange');
      await page.fill('#passwordChangeForm [name="password"]', 'a new long password');
      await page.fill('#passwordChangeForm [name="confirmation"]', 'a new long password');
      await page.click('#passwordChangeForm button[type="submit"]');
    },
  },
  {
    name: 'after a failed sign-out',
    world: 'local',
    route: 'GET /api/session',
    before: { route: 'POST /api/auth/logout', status: 500, body: { error: 'Сервис занят' } },
    ready: (page) => waitShown(page, '#accountBadge'),
    reach: async (page) => {
      await page.evaluate(() => document.querySelector('#logoutButton').click());
    },
  },
];

const KINDS = [
  {
    fault: { code: 'SESSION_CORRUPT' },
    status: 'Не удалось прочитать сессию',
    button: 'Войти заново',
    hint: 'Повреждённая сессия будет сохранена отдельно. После восстановления войдите в аккаунт.',
    post: '/api/recovery/session',
  },
  {
    fault: { code: 'SOMETHING_ELSE', recovery: 'settings' },
    status: 'Не удалось прочитать настройки',
    button: 'Восстановить настройки',
    hint: 'Будут восстановлены стандартные настройки. Игровые файлы сохранятся, повреждённые настройки останутся отдельно.',
    post: '/api/recovery/settings',
  },
];

for (const stage of STAGES) {
  for (const kind of KINDS) {
    test(`recovery ${stage.name}: ${kind.post}`, (t) => {
      const fault = { route: stage.route, status: 500, body: { error: 'Данные повреждены', ...kind.fault } };
      // Faults at start must be in place before the page loads.
      const early = stage.name === 'at start' || stage.name === 'while loading the session';
      return withInterface(
        t,
        { browser, world: stage.world, scenario: early ? { scripts: [fault] } : {}, allowFailures: [/^500 /] },
        async ({ page, standin }) => {
          if (!early) {
            await stage.ready(page);
            if (stage.name === 'at password change') await standin.control('fixture', fault);
            if (stage.before) await standin.control('fixture', { scripts: [stage.before, fault] });
          }
          await stage.reach(page);
          await waitText(page, '#status', kind.status);
          assert.equal(await text(page, '#detail'), 'Данные повреждены');
          assert.equal(await text(page, '#recoverLocalData'), kind.button);
          assert.equal(await text(page, '#localRecoveryHint'), kind.hint);
          assert.equal(await shown(page, '#localRecoveryHint'), true);
          assert.equal(await shown(page, '#play'), false);
          const seen = standin.events().length;
          await page.click('#recoverLocalData');
          await waitFor(() => {
            const later = standin.events().slice(seen).filter((e) => e.type === 'request').map((e) => `${e.method} ${e.path}`);
            const at = later.indexOf(`POST ${kind.post}`);
            return (
              at >= 0 &&
              later.slice(at).includes('GET /api/session') &&
              later.slice(at).includes('GET /api/settings/global')
            );
          }, 20000, 'the recovery and a new start');
        },
      );
    });
  }
}

test('password change: a mismatch sends nothing; a reply without user reads the session; a failed read after saving', (t) =>
  withInterface(
    t,
    { browser, world: 'remote', allowFailures: [/^500 GET \/api\/session$/] },
    async ({ page, standin }) => {
      const change = async (password, confirmation = password) => {
        await page.fill('#passwordChangeForm [name="password"]', password);
        await page.fill('#passwordChangeForm [name="confirmation"]', confirmation);
        await page.click('#passwordChangeForm button[type="submit"]');
      };
      await signIn(page, 'mira', 'temporary pass');
      await waitShown(page, '#passwordChange');
      await change('a new long password', 'another long password');
      await waitText(page, '#passwordChangeError', TEXTS.differ);
      assert.equal(count(standin, 'POST', '/api/account/password'), 0);

      // Saved without a user in the reply: the session is read again first.
      await standin.control('fixture', { route: 'POST /api/account/password', status: 200, body: {} });
      await standin.control('fixture', {
        world: { session: { user: { username: 'mira', playerName: 'Mira_Vale', passwordChangeRequired: false } } },
      });
      const seen = standin.events().length;
      await change('a new long password');
      await waitText(page, '#accountPlayerName', 'Mira_Vale');
      const later = standin.events().slice(seen).filter((e) => e.type === 'request').map((e) => `${e.method} ${e.path}`);
      assert.ok(later.indexOf('GET /api/session') > later.indexOf('POST /api/account/password'), later.join(', '));

      // Saved, but the session cannot be read.
      await page.evaluate(() => document.querySelector('#logoutButton').click());
      await standin.control('fixture', { world: 'remote' });
      await signIn(page, 'mira', 'temporary pass');
      await waitShown(page, '#passwordChange');
      await standin.control('fixture', { route: 'POST /api/account/password', status: 200, body: {} });
      await standin.control('fixture', { route: 'GET /api/session', status: 500, body: { error: 'Нет сессии' } });
      await change('a new long password');
      await waitText(page, '#status', TEXTS.saved);
      assert.equal(await text(page, '#detail'), 'Не удалось продолжить вход. Нет сессии');
      assert.equal(await shown(page, '#retrySession'), true);
    },
  ));

test('local world: the badge shows the settings player name and the sign-in screen never shows', (t) =>
  withInterface(t, { browser, world: 'local' }, async ({ page, standin }) => {
    await waitShown(page, '#accountBadge');
    const settings = await (
      await fetch(`${standin.origin}/api/settings`, {
        headers: { cookie: `myrelbrook_desktop=${standin.token}`, 'x-myrelbrook-api-version': '1' },
      })
    ).json();
    assert.equal(await text(page, '#accountPlayerName'), settings.playerName);
    assert.equal(await shown(page, '#login'), false);
  }));

test('markup-looking names and messages stay text', async (t) => {
  const cases = [
    {
      name: 'a player name',
      world: 'local',
      scenario: { scripts: [{ route: 'GET /api/settings', body: { playerName: '<b>x</b>' } }] },
      run: async (page) => waitText(page, '#accountPlayerName', '<b>x</b>'),
    },
    {
      name: 'an error message',
      world: 'remote',
      allowFailures: [/^401 POST \/api\/auth\/login$/],
      run: async (page, standin) => {
        await standin.control('fixture', { route: 'POST /api/auth/login', status: 401, body: { error: '<b>x</b>' } });
        await signIn(page, 'alex', 'anything');
        await waitText(page, '#loginError', '<b>x</b>');
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (tt) =>
      withInterface(tt, { browser, world: c.world, scenario: c.scenario, allowFailures: c.allowFailures ?? [] }, async ({ page, standin }) => {
        await c.run(page, standin);
        assert.equal(await page.evaluate(() => document.querySelectorAll('b').length), 0);
      }),
    );
  }
});

test('Microsoft sign-in through the popup: pending, pending, success enters the session', (t) =>
  withInterface(t, { browser, world: 'remote' }, async ({ page, context, standin }) => {
    await routeSignInPage(context);
    await waitShown(page, '#microsoftLogin');
    const popup = context.waitForEvent('page');
    await page.click('#microsoftLogin');
    const opened = await popup;
    assert.match(opened.url(), /^https:\/\/login\.microsoftonline\.com\//);
    await waitText(page, '#accountPlayerName', 'Alex_Stone');
    assert.equal(await shown(page, '#login'), false);
    assert.equal(count(standin, 'GET', '/api/auth/microsoft/result'), 3);
  }));

test('Microsoft sign-in with the shell: the address goes to the shell, no popup', (t) =>
  withInterface(
    t,
    { browser, world: 'remote', shell: { replies: { open_microsoft_login: { value: null } } } },
    async ({ page, context, standin }) => {
      await waitShown(page, '#microsoftLogin');
      await page.click('#microsoftLogin');
      await waitText(page, '#accountPlayerName', 'Alex_Stone');
      const url = DEFAULT_SIGN_IN_URL.replace('{attemptId}', 'standin-attempt-1');
      const calls = (await shellCallsOf(page)).filter((c) => c.command === 'open_microsoft_login');
      assert.deepEqual(calls, [{ member: 'invoke', command: 'open_microsoft_login', args: { url } }]);
      assert.equal(context.pages().length, 1);
    },
  ));

test('Microsoft sign-in with the shell refusing the address shows the general text and frees the button', (t) =>
  withInterface(
    t,
    { browser, world: 'remote', shell: { replies: { open_microsoft_login: { error: 'untrusted Microsoft login URL' } } } },
    async ({ page, standin }) => {
      await waitShown(page, '#microsoftLogin');
      await page.click('#microsoftLogin');
      await waitText(page, '#loginError', TEXTS.microsoftFailed);
      assert.equal(await page.evaluate(() => document.querySelector('#microsoftLogin').disabled), false);
      assert.equal(count(standin, 'GET', '/api/auth/microsoft/result'), 0);
    },
  ));

test('linking a Microsoft account updates the skin panel and keeps the session generation', (t) =>
  withInterface(
    t,
    { browser, world: 'remote', path: 'session', shell: { replies: { open_microsoft_login: { value: null } } } },
    async ({ page, standin }) => {
      await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
      await standin.control('fixture', {
        world: {
          session: {
            microsoft: {
              enabled: true,
              results: [{ status: 'pending' }, { status: 'success' }],
              status: { linked: false },
              linkStatus: { minecraftName: 'Alex_Stone', officialSkin: true },
            },
          },
        },
      });
      await signIn(page, 'alex', 'correct horse battery');
      await waitShown(page, '#accountBadge');
      await page.evaluate(() => document.querySelector('#skinPanel').classList.remove('hidden'));
      await page.evaluate(() => window.sessionHarness.controller.refreshMicrosoftSettings());
      await waitShown(page, '#microsoftSettings');
      await waitText(page, '#microsoftStatus', 'Сохранится сразу после загрузки.');
      const generation = await page.evaluate(() => window.sessionHarness.state.sessionGeneration);
      await page.click('#linkMicrosoft');
      await waitText(page, '#microsoftStatus', 'Alex_Stone · официальный скин загружен');
      // The status is drawn before the session is read again; the button is freed at the end.
      await page.waitForFunction(() => document.querySelector('#linkMicrosoft').disabled === false);
      assert.equal(await text(page, '#linkMicrosoftLabel'), 'Обновить через Microsoft');
      assert.equal(await page.evaluate(() => window.sessionHarness.state.sessionGeneration), generation);
    },
  ));
