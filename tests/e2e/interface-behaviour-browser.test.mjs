// What a user meets at start, sign-out and saving settings, on the built
// interface in Chromium against the stand-in: a page that starts hidden (as
// main always does), the sign-in form after a sign-out, a save blocked by a
// field on another tab, a failed sign-out from the skin panel or the
// new-password screen, the build picker while the list loads and once a
// start-up ended without one, and progress lines with missing counts or size.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  bodyOf, browser, mainReady, openSettings, replyTo, shown, textOf, until, useChromium, waitShown, waitText, withInterface,
} from './interface-support.mjs';

useChromium();

const count = (standin, method, path) => standin.requests(path).filter((r) => r.method === method).length;
const replied = (standin, method, path) => standin.requests(path).some((r) => r.method === method && replyTo(standin, r));

// The page believes it is hidden until window.__showPage() is called, as the
// launcher's main window is hidden while its page loads.
async function startHidden(page) {
  await page.addInitScript(() => {
    let hidden = true;
    Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });
    Object.defineProperty(Document.prototype, 'visibilityState', {
      configurable: true,
      get: () => (hidden ? 'hidden' : 'visible'),
    });
    window.__showPage = () => {
      hidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
    };
  });
}

async function signIn(page, username, password) {
  await waitShown(page, '#login');
  await page.fill('#loginForm [name="username"]', username);
  await page.fill('#loginForm [name="password"]', password);
  await page.click('#loginForm button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#login').classList.contains('hidden'));
}

test('a page that starts hidden draws news and servers once shown, whatever the build list held', async (t) => {
  // [name, scripted build list reply, allowed failures, status once shown]
  const cases = [
    ['a good list', null, [], /^(Сборка готова|Готово .*|Сборка ещё не установлена)$/],
    ['an empty list', { route: 'GET /api/profiles', body: [], times: 20 }, [], /^Сборка ещё не опубликована$/],
    [
      'a failing list',
      { route: 'GET /api/profiles', status: 500, body: { error: 'Сервис сборок недоступен' }, times: 20 },
      [/^500 GET \/api\/profiles$/],
      /^Не удалось загрузить сборку$/,
    ],
  ];
  for (const [name, script, allowFailures, status] of cases) {
    await t.test(name, (t) =>
      withInterface(
        t,
        { browser, world: 'local', scenario: { scripts: script ? [script] : [] }, allowFailures, prepare: startHidden },
        async ({ page, standin }) => {
          // Everything loads while hidden; nothing of it is drawn yet.
          await until(() => replied(standin, 'GET', '/api/profiles') && replied(standin, 'GET', '/api/content'), 'loads while hidden');
          await page.waitForFunction(() => document.fonts.status === 'loaded');
          assert.equal(await page.$eval('#servers', (n) => n.children.length), 0);
          await page.evaluate(() => window.__showPage());
          await page.waitForFunction(() => document.querySelectorAll('#news > *').length > 0);
          assert.equal(await page.$eval('#news', (n) => n.children.length), 2);
          await page.waitForFunction(() => document.querySelectorAll('#servers > *').length > 0);
          assert.match(await textOf(page, '#serverCount'), /^Серверов: [1-9]\d*$/);
          assert.match(await textOf(page, '#newsCount'), /^Все \d+$/);
          assert.match(await textOf(page, '#status'), status);
        },
      ),
    );
  }
});

test('after a sign-out the password is gone and "Войти" sends nothing', (t) =>
  withInterface(t, { browser, world: 'remote' }, async ({ page, standin }) => {
    await signIn(page, 'alex', 'correct horse battery');
    await waitShown(page, '#accountBadge');
    assert.equal(await page.inputValue('#loginForm [name="password"]'), '', 'cleared after signing in');
    await page.evaluate(() => document.querySelector('#logoutButton').click());
    await waitShown(page, '#login');
    assert.equal(await page.inputValue('#loginForm [name="password"]'), '');
    assert.equal(await page.inputValue('#loginForm [name="username"]'), 'alex');
    const before = count(standin, 'POST', '/api/auth/login');
    await page.click('#loginForm button[type="submit"]');
    // The browser refuses the empty required field; ask the page for its verdict.
    assert.equal(await page.$eval('#loginForm [name="password"]', (n) => n.validity.valueMissing), true);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    assert.equal(count(standin, 'POST', '/api/auth/login'), before);
    assert.equal(await shown(page, '#login'), true);
  }));

test('"Сохранить" with the stored empty Java path shows the JVM tab and its field, then saves once filled', (t) =>
  withInterface(t, { browser, world: 'local', ready: mainReady }, async ({ page, standin }) => {
    await openSettings(page);
    // The local world's player name breaks its pattern too; that one is on the shown tab.
    await page.fill('[name=playerName]', 'Player_1');
    await page.evaluate(() => {
      window.__invalid = [];
      document.querySelector('[name=javaPath]').addEventListener('invalid', () => {
        window.__invalid.push(!document.querySelector('#settingsJvm').classList.contains('hidden'));
      });
    });
    assert.equal(await page.getAttribute('#settingsTabGeneral', 'aria-selected'), 'true');
    await page.click('#settingsForm button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#settingsTabJvm').getAttribute('aria-selected') === 'true');
    assert.equal(await page.evaluate(() => document.activeElement?.name), 'javaPath');
    assert.notEqual(await page.$eval('[name=javaPath]', (n) => n.validationMessage), '');
    // The message was asked for once the field could be shown.
    assert.equal(await page.evaluate(() => window.__invalid.at(-1)), true);
    assert.equal(await shown(page, '#settingsJvm'), true);
    assert.equal(await shown(page, '#settingsGeneral'), false);
    assert.equal(count(standin, 'PUT', '/api/settings'), 0);

    await page.fill('[name=javaPath]', 'managed');
    await page.click('#settingsForm button[type=submit]');
    const put = await until(() => standin.requests('/api/settings').find((r) => r.method === 'PUT'), 'the save');
    assert.equal(bodyOf(put).javaPath, 'managed');
    assert.equal(bodyOf(put).playerName, 'Player_1');
  }));

test('a failed sign-out from the skin panel says so inside the panel', (t) =>
  withInterface(
    t,
    { browser, world: 'remote', allowFailures: [/^500 POST \/api\/auth\/logout$/] },
    async ({ page, standin }) => {
      await signIn(page, 'alex', 'correct horse battery');
      await waitShown(page, '#accountBadge');
      await page.click('#accountBadge');
      await waitShown(page, '#skinPanel');
      await standin.control('fixture', { route: 'POST /api/auth/logout', status: 500, body: { error: 'Сервис занят' } });
      await page.click('#logoutButton');
      await waitText(page, '#skinError', /Не удалось выйти/);
      assert.equal(await shown(page, '#skinPanel'), true);
      assert.equal(await textOf(page, '#skinError'), 'Не удалось выйти · Сервис занят');
      const inside = await page.evaluate(() => {
        const panel = document.querySelector('#skinPanel').getBoundingClientRect();
        const line = document.querySelector('#skinError').getBoundingClientRect();
        return line.width > 0 && line.top >= panel.top && line.bottom <= panel.bottom;
      });
      assert.equal(inside, true);
    },
  ));

test('the build picker reads "Загружаем сборки…" while the list request is held', (t) =>
  withInterface(
    t,
    { browser, world: 'local', scenario: { scripts: [{ route: 'GET /api/profiles', hold: true }] } },
    async ({ page, standin }) => {
      await until(async () => (await standin.held()).some((h) => h.route === 'GET /api/profiles'), 'the held list');
      // The start went on as far as it can meanwhile: the account is drawn.
      await waitShown(page, '#accountBadge');
      assert.equal(await textOf(page, '#profileLabel'), 'Загружаем сборки…');
      assert.equal(await page.$eval('#profileTrigger', (n) => n.disabled), true);
      await standin.control('release', { route: 'GET /api/profiles' });
      await waitText(page, '#profileLabel', 'Ванильная 1.20.1');
    },
  ));

async function toNewPassword(page) {
  await signIn(page, 'mira', 'temporary pass');
  await waitShown(page, '#passwordChange');
}

test('a failed sign-out from the new-password screen says so on that screen, which stays', (t) =>
  withInterface(
    t,
    { browser, world: 'remote', allowFailures: [/^500 POST \/api\/auth\/logout$/] },
    async ({ page, standin }) => {
      await toNewPassword(page);
      await standin.control('fixture', { route: 'POST /api/auth/logout', status: 500, body: { error: 'Сервис занят' } });
      await page.click('#passwordChangeLogout');
      await waitText(page, '#passwordChangeError', 'Не удалось выйти · Сервис занят');
      assert.equal(await shown(page, '#passwordChange'), true);
      assert.equal(await shown(page, '#login'), false);
      const inside = await page.evaluate(() => {
        const form = document.querySelector('#passwordChangeForm').getBoundingClientRect();
        const line = document.querySelector('#passwordChangeError').getBoundingClientRect();
        return line.width > 0 && line.top >= form.top && line.bottom <= form.bottom;
      });
      assert.equal(inside, true);
    },
  ));

test('once a start-up ended without a build list the picker says there are no builds', async (t) => {
  const fault = (body = {}) => ({ route: 'GET /api/session', status: 500, body: { error: 'Сервис недоступен', ...body }, times: 1000 });
  // [name, world, scripts, allowed failures, how the start-up ends, status then]
  const cases = [
    ['a failed session request', 'local', [fault()], [/^500 GET \/api\/session$/], null, 'Не удалось подключиться'],
    [
      'an unreadable session',
      'local',
      [fault({ code: 'SESSION_CORRUPT' })],
      [/^500 GET \/api\/session$/],
      null,
      'Не удалось прочитать сессию',
    ],
    [
      'a saved password whose session cannot be read again',
      'remote',
      [],
      [/^500 GET \/api\/session$/],
      async (page, standin) => {
        await toNewPassword(page);
        await standin.control('fixture', { route: 'POST /api/account/password', body: {} });
        await standin.control('fixture', fault());
        await page.fill('#passwordChangeForm [name="password"]', 'a new long password');
        await page.fill('#passwordChangeForm [name="confirmation"]', 'a new long password');
        await page.click('#passwordChangeForm button[type="submit"]');
      },
      'Пароль сохранён',
    ],
  ];
  for (const [name, world, scripts, allowFailures, end, status] of cases) {
    await t.test(name, (t) =>
      withInterface(t, { browser, world, scenario: { scripts }, allowFailures }, async ({ page, standin }) => {
        if (end) await end(page, standin);
        await waitText(page, '#status', status);
        await waitText(page, '#profileLabel', 'Нет доступных сборок');
        assert.equal(await page.$eval('#profileTrigger', (n) => n.disabled), true);
        assert.equal(count(standin, 'GET', '/api/profiles'), 0, 'no build list was asked for');
      }),
    );
  }
});

const OPERATION = { profileId: 'vanilla-1.20.1', operationId: 'op-lines' };
const progress = (standin, fields) => standin.emit({ type: 'repair-progress', ...OPERATION, ...fields });

test('a check line without counts keeps no earlier count', (t) =>
  withInterface(t, { browser, world: 'local', ready: mainReady }, async ({ page, standin }) => {
    await standin.emit({ type: 'repair-start', ...OPERATION });
    // [event fields, status, detail text]
    const checks = [
      [{ phase: 'checking', completed: 3, total: 10 }, 'Проверяем файлы · 3 из 10', 'Проверено 3 из 10'],
      [{ phase: 'checking' }, 'Проверяем файлы', 'Дождитесь завершения проверки'],
      [{ phase: 'checking', completed: 4, total: 10 }, 'Проверяем файлы · 4 из 10', 'Проверено 4 из 10'],
      [{ phase: 'checking', total: null }, 'Проверяем файлы', 'Дождитесь завершения проверки'],
    ];
    for (const [fields, status, detail] of checks) {
      await progress(standin, fields);
      await waitText(page, '#status', status);
      await waitText(page, '#detail', detail);
    }
    await standin.emit({ type: 'repair-complete', ...OPERATION });
  }));

test('a download without a known size shows what has arrived and its rate, no total', (t) =>
  withInterface(t, { browser, world: 'local', ready: mainReady }, async ({ page, standin }) => {
    await standin.emit({ type: 'repair-start', ...OPERATION });
    const download = { phase: 'downloading', completed: 1, total: 2, path: 'mods/jei.jar', bytes: 1536, bytesPerSecond: 2048 };
    // [size field, the line's text]
    const downloads = [
      [{ totalBytes: 10240 }, 'mods/jei.jar · 1.5 КБ из 10 КБ'],
      [{}, 'mods/jei.jar · 1.5 КБ'],
      [{ totalBytes: 20480 }, 'mods/jei.jar · 1.5 КБ из 20 КБ'],
      [{ totalBytes: null }, 'mods/jei.jar · 1.5 КБ'],
    ];
    for (const [fields, line] of downloads) {
      await progress(standin, { ...download, ...fields });
      await waitText(page, '.progress-subject', line);
      assert.equal(await textOf(page, '.progress-speed'), '2.0 КБ/с');
    }
    await standin.emit({ type: 'repair-complete', ...OPERATION });
  }));
