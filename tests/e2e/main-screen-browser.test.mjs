// The launcher page in Chromium against the stand-in's local world, used as
// a new user would: builds in the picker, selection, install with live
// progress, launch and the game's events, refusals and load failures.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  apiCalls, apiLines as lines, browser, mainReady as ready, textOf, until, useChromium, waitText, withInterface,
} from './interface-support.mjs';

useChromium();

const FORGE = 'forge-1.20.1';
const VANILLA = 'vanilla-1.20.1';

// A finish of an operation the page did not start makes it reload its build list.
const foreignFinish = (standin) => standin.emit({ type: 'repair-complete', operationId: `far-${Math.random()}` });
// A dropped event stream makes it reload builds and content.
const fetchJson = (page, path) =>
  page.evaluate((p) => fetch(p, { headers: { 'x-myrelbrook-api-version': '1' } }).then((r) => r.json()), path);

async function chooseBuild(page, name) {
  await page.click('#profileTrigger');
  await page.locator('#profileMenu .profile-option', { hasText: name }).click();
}

const main = (t, body, options = {}) => withInterface(t, { browser, ready, ...options }, body);

describe('picker and selection', () => {
  test('the builds are listed and the mouse chooses; the choice is saved with every other key unchanged', (t) =>
    main(t, async ({ page, standin }) => {
      const names = await page.locator('#profileMenu .profile-option').allTextContents();
      assert.deepEqual(names, ['Ванильная 1.20.1', 'Кузня 1.20.1', 'Архив 1.12.2', 'Сломанная 1.19.2']);
      const settingsBefore = apiCalls(standin).length;
      await chooseBuild(page, 'Кузня 1.20.1');
      await waitText(page, '#profileLabel', 'Кузня 1.20.1');
      await waitText(page, '#play', 'Установить');
      await until(() => {
        const order = lines(standin).slice(settingsBefore);
        return order.lastIndexOf('GET /api/content') > order.indexOf('PUT /api/settings');
      }, 'the content reload');
      const after = apiCalls(standin).slice(settingsBefore);
      const put = after.find((c) => c.line === 'PUT /api/settings');
      assert.equal(put.body.profileId, FORGE);
      assert.equal(put.body.serverId, 'forge');
      assert.equal(put.body.maxMemoryMb, 4096);
      assert.equal(put.body.playerName, 'Игрок');
      const order = after.map((c) => c.line);
      const putAt = order.indexOf('PUT /api/settings');
      assert.ok(order.indexOf('GET /api/profiles', putAt) > putAt, 'builds reloaded after the save');
      assert.ok(order.indexOf('GET /api/content', putAt) > putAt, 'content reloaded after the save');
      assert.equal(await textOf(page, '#runtimeLoader'), 'Forge');
      assert.equal(await textOf(page, '#profileLoader'), '47.2.0');
    }));

  test('keyboard: ArrowDown, type-ahead and Enter; Escape only while open; Tab and outside clicks hide', (t) =>
    main(t, async ({ page }) => {
      await page.evaluate(() => {
        window.__changes = 0;
        window.__escapes = 0;
        document.querySelector('#gameProfile').addEventListener('change', () => (window.__changes += 1));
        document.addEventListener('keydown', (e) => e.key === 'Escape' && (window.__escapes += 1));
        window.__rows = 0;
        new MutationObserver((records) => {
          for (const r of records) if (r.type === 'childList') window.__rows += 1;
        }).observe(document.querySelector('#profileMenu'), { childList: true });
      });
      const menuHidden = () => page.evaluate(() => document.querySelector('#profileMenu').hidden);
      await page.focus('#profileTrigger');
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => window.__escapes), 1, 'Escape passes while closed');
      await page.keyboard.press('ArrowDown');
      assert.equal(await menuHidden(), false);
      assert.equal(await page.getAttribute('#profileTrigger', 'aria-expanded'), 'true');
      await page.keyboard.press('Escape');
      assert.equal(await menuHidden(), true);
      assert.equal(await page.evaluate(() => window.__escapes), 1, 'Escape consumed while open');

      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.getAttribute('#profileTrigger', 'aria-activedescendant'), 'profile-option-1');
      await page.keyboard.press('Tab');
      assert.equal(await menuHidden(), true, 'Tab hides');

      await page.focus('#profileTrigger');
      // A Cyrillic key: the keyboard's layout has none, so the event is made here.
      await page.evaluate(() =>
        document.querySelector('#profileTrigger').dispatchEvent(new KeyboardEvent('keydown', { key: 'К', bubbles: true })),
      );
      assert.equal(await page.getAttribute('#profileTrigger', 'aria-activedescendant'), 'profile-option-1');
      assert.equal(await page.locator('#profile-option-1').getAttribute('class'), 'profile-option active');
      await page.mouse.click(5, 700);
      assert.equal(await menuHidden(), true, 'a click outside hides');
      await page.click('#profileTrigger');
      assert.equal(await menuHidden(), false);
      await page.focus('#settingsButton');
      assert.equal(await menuHidden(), true, 'focus outside hides');

      await page.click('#profileTrigger');
      await page.locator('#profile-option-0').click();
      assert.equal(await menuHidden(), true);
      assert.equal(await page.evaluate(() => window.__changes), 0, 'choosing the current option fires no change');

      await page.focus('#profileTrigger');
      await page.keyboard.press('End');
      assert.equal(await page.getAttribute('#profileTrigger', 'aria-activedescendant'), 'profile-option-3');
      await page.keyboard.press('Home');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await waitText(page, '#profileLabel', 'Кузня 1.20.1');
      assert.equal(await page.evaluate(() => window.__changes), 1);
      await ready(page);
      assert.equal(await page.evaluate(() => window.__rows), 0, 'identical options keep the rows');
    }));

  test('a server card selects through its build; a server no build serves offers a retry', (t) =>
    main(t, async ({ page, standin }) => {
      await page.locator('#servers .server-select', { hasText: 'Кузня' }).click();
      await waitText(page, '#profileLabel', 'Кузня 1.20.1');
      const put = apiCalls(standin).findLast((c) => c.line === 'PUT /api/settings');
      assert.deepEqual([put.body.profileId, put.body.serverId], [FORGE, 'forge']);

      // Every build bound to a server: the creative server has none.
      const bound = await page.evaluate(() => fetch('/api/profiles', { headers: { 'x-myrelbrook-api-version': '1' } }).then((r) => r.json()));
      for (const b of bound) b.serverId = b.serverId || 'survival';
      await standin.control('fixture', { world: { builds: { profiles: bound } } });
      await chooseBuild(page, 'Ванильная 1.20.1');
      await waitText(page, '#profileLabel', 'Ванильная 1.20.1');
      await ready(page);
      const puts = () => apiCalls(standin).filter((c) => c.line === 'PUT /api/settings').length;
      const before = puts();
      await page.locator('#servers .server-select', { hasText: 'Креатив' }).click();
      await waitText(page, '#status', 'Не удалось переключить сборку');
      assert.equal(await textOf(page, '#detail'), 'Для выбранного сервера нет доступной сборки. Выберите другой сервер.');
      assert.equal(await page.locator('#retryProfiles').isVisible(), true);
      assert.equal(await page.locator('#play').isVisible(), false);
      assert.equal(puts(), before, 'nothing saved');
      const gets = () => apiCalls(standin).filter((c) => c.line === 'GET /api/settings').length;
      const settingsReads = gets();
      await page.click('#retryProfiles');
      await page.waitForFunction(() => !document.querySelector('#retryProfiles').disabled);
      await waitText(page, '#status', 'Не удалось переключить сборку');
      assert.ok(gets() > settingsReads, 'the retry repeats the choice');
      assert.equal(puts(), before);
    }));

  test('a choice while a listed build runs an operation is refused and the select snaps back', (t) =>
    main(t, async ({ page, standin }) => {
      // Another build's operation shows through the build list that a foreign finish reloads.
      const list = await page.evaluate(() => fetch('/api/profiles', { headers: { 'x-myrelbrook-api-version': '1' } }).then((r) => r.json()));
      list[2].operationRunning = true;
      await standin.control('fixture', { world: { builds: { profiles: list } } });
      await standin.emit({ type: 'repair-complete', profileId: VANILLA, operationId: 'other' });
      await page.waitForFunction(() => document.querySelector('#profileTrigger').disabled);
      const before = apiCalls(standin).filter((c) => c.line === 'PUT /api/settings').length;
      await page.evaluate(() => {
        const select = document.querySelector('#gameProfile');
        select.value = 'forge-1.20.1';
        select.dispatchEvent(new Event('change', { bubbles: true }));
      });
      assert.equal(await page.evaluate(() => document.querySelector('#gameProfile').value), VANILLA);
      assert.equal(apiCalls(standin).filter((c) => c.line === 'PUT /api/settings').length, before);
    }));

  test('a vanished saved build is replaced once and that choice saved', (t) =>
    main(
      t,
      async ({ page, standin }) => {
        const settings = await page.evaluate(() => fetch('/api/settings', { headers: { 'x-myrelbrook-api-version': '1' } }).then((r) => r.json()));
        await standin.control('fixture', { world: { settings: { settings: { ...settings, profileId: 'gone', serverId: 'x', maxMemoryMb: 2048 } } } });
        const mark = apiCalls(standin).length;
        await foreignFinish(standin);
        await page.waitForFunction(() => document.querySelector('#profileLabel').textContent === 'Ванильная 1.20.1');
        await page.waitForFunction(() => !document.querySelector('#play').disabled);
        await foreignFinish(standin);
        await page.waitForFunction(() => !document.querySelector('#play').disabled);
        const puts = apiCalls(standin).slice(mark).filter((c) => c.line === 'PUT /api/settings');
        assert.equal(puts.length, 1);
        assert.deepEqual([puts[0].body.profileId, puts[0].body.serverId, puts[0].body.maxMemoryMb], [VANILLA, '', 2048]);
        assert.equal(await textOf(page, '#profileLabel'), 'Ванильная 1.20.1');
      },
    ));
});

describe('install and launch', () => {
  test('"Установить" runs repair then runtime with live progress and launches nothing', (t) =>
    main(t, async ({ page, standin }) => {
      await chooseBuild(page, 'Кузня 1.20.1');
      await waitText(page, '#play', 'Установить');
      await ready(page);
      const mark = lines(standin).length;
      await standin.control('fixture', { route: 'POST /api/profiles/:profileId/repair', hold: true });
      await page.click('#play');
      await waitText(page, '#status', 'Проверяем и устанавливаем моды…');
      await page.waitForFunction(() => document.querySelector('#play').disabled);
      const op = { profileId: FORGE, operationId: 'op-view' };
      await standin.emit(
        { type: 'repair-start', ...op },
        { type: 'repair-progress', ...op, phase: 'downloading', completed: 3, total: 10, path: 'mods/jei.jar', bytes: 1536, totalBytes: 10240, bytesPerSecond: 2048 },
      );
      await waitText(page, '#status', 'Устанавливаем файлы · 3 из 10');
      assert.equal(await textOf(page, '.progress-subject'), 'mods/jei.jar · 1.5 КБ из 10 КБ');
      assert.equal(await textOf(page, '.progress-speed'), '2.0 КБ/с');
      assert.equal(await page.evaluate(() => document.querySelector('#progress').style.width), '15%');
      await standin.emit({ type: 'repair-complete', ...op });
      await standin.control('release', {});
      await waitText(page, '#play', 'Играть');
      await ready(page);
      const calls = lines(standin).slice(mark);
      const steps = calls.filter((l) => /\/(repair|runtime|launch|clean-install)$/.test(l));
      assert.deepEqual(steps, [`POST /api/profiles/${FORGE}/repair`, `POST /api/profiles/${FORGE}/runtime`]);
    }));

  test('"Играть" sends the join-server choice, which survives a reload; game events drive the panel', (t) =>
    main(t, async ({ page, standin }) => {
      await page.uncheck('#autoConnect');
      await page.clock.install();
      await page.reload();
      await ready(page);
      assert.equal(await page.isChecked('#autoConnect'), false);
      await page.click('#play');
      const launch = await until(() => apiCalls(standin).find((c) => c.line === `POST /api/profiles/${VANILLA}/launch`), 'the launch');
      assert.deepEqual(launch.body, { autoConnect: false });
      await waitText(page, '#status', 'Запускаем Minecraft…');
      await waitText(page, '#detail', /^Подготавливаем запуск · прошло \d+ сек\.$/);
      await standin.emit({ type: 'game-start', profileId: VANILLA });
      await waitText(page, '#detail', /^Forge загружает 0 модов · прошло \d+ сек\.$/);
      const seconds = async () => Number((await textOf(page, '#detail')).match(/(\d+) сек/)[1]);
      const first = await seconds();
      await page.clock.runFor(3000);
      await page.waitForFunction(
        (n) => Number(document.querySelector('#detail').textContent.match(/(\d+) сек/)?.[1]) >= n,
        first + 3,
      );
      await standin.emit({ type: 'game-ready', profileId: VANILLA });
      await waitText(page, '#status', 'Minecraft запущен');
      // The service keeps the result on the build, so the reload after the exit shows it too.
      const exit = { type: 'game-exit', profileId: VANILLA, code: 1 };
      const list = await fetchJson(page, '/api/profiles');
      list[0].lastGameResult = exit;
      await standin.control('fixture', { world: { builds: { profiles: list } } });
      await standin.emit(exit);
      await waitText(page, '#status', 'Minecraft завершился с ошибкой');
      assert.equal(await page.locator('#openGameLogs').isVisible(), true);
      await page.click('#openGameLogs');
      await until(() => lines(standin).includes(`POST /api/profiles/${VANILLA}/open-logs`), 'open-logs');
      assert.equal(lines(standin).filter((l) => l.endsWith('/launch')).length, 1);
    }));

  test('a double click on "Играть" sends one launch', (t) =>
    main(t, async ({ page, standin }) => {
      await standin.control('fixture', { route: 'POST /api/profiles/:profileId/launch', hold: true });
      await page.dblclick('#play');
      await page.click('#play', { force: true }).catch(() => {});
      await standin.control('release', {});
      await waitText(page, '#status', 'Запускаем Minecraft…');
      assert.equal(lines(standin).filter((l) => l.endsWith('/launch')).length, 1);
    }));

  test('RUNTIME_NOT_READY: repair, runtime and exactly one more launch', (t) =>
    main(t, async ({ page, standin }) => {
      await standin.control('fixture', {
        route: 'POST /api/profiles/:profileId/launch',
        status: 409,
        body: { error: 'Minecraft не готов', code: 'RUNTIME_NOT_READY' },
      });
      const mark = lines(standin).length;
      await page.click('#play');
      const steps = () => lines(standin).slice(mark).filter((l) => /\/(repair|runtime|launch)$/.test(l));
      await until(() => steps().length >= 4, 'four steps');
      assert.deepEqual(
        steps().map((l) => l.split('/').at(-1)),
        ['launch', 'repair', 'runtime', 'launch'],
      );
      await waitText(page, '#status', 'Запускаем Minecraft…');
    }, { allowFailures: [/^409 POST \/api\/profiles\/[^/]+\/launch$/] }));

  test('MAINTENANCE: the notice, "Запуск недоступен", play disabled and repair enabled', (t) =>
    main(t, async ({ page, standin }) => {
      await standin.control('fixture', {
        route: 'POST /api/profiles/:profileId/launch',
        status: 403,
        body: { error: 'Сервер на обслуживании', code: 'MAINTENANCE' },
      });
      await page.click('#play');
      await waitText(page, '#status', 'Запуск недоступен');
      assert.equal(await textOf(page, '#detail'), 'Сервер на обслуживании');
      assert.equal(await textOf(page, '#maintenance'), 'Сервер на обслуживании');
      assert.equal(await page.locator('#maintenance').isVisible(), true);
      assert.equal(await page.isDisabled('#play'), true);
      assert.equal(await page.isDisabled('#repair'), false);
    }, { allowFailures: [/^403 POST \/api\/profiles\/[^/]+\/launch$/] }));

  test('401 on launch shows the sign-in screen', (t) =>
    main(t, async ({ page, standin }) => {
      await standin.control('fixture', {
        route: 'POST /api/profiles/:profileId/launch',
        status: 401,
        body: { error: 'Нет сессии', code: 'AUTH_REQUIRED' },
      });
      await page.click('#play');
      await page.waitForFunction(() => !document.querySelector('#login').classList.contains('hidden'));
      assert.equal(await textOf(page, '#loginError'), 'Сессия истекла — войдите заново');
    }, { allowFailures: [/^401 POST \/api\/profiles\/[^/]+\/launch$/] }));
});

describe('load failures and server text', () => {
  test('an empty list, a failed list with its retry, a failed content load with its retry', (t) =>
    main(
      t,
      async ({ page, standin }) => {
        await standin.control('fixture', { route: 'GET /api/profiles', status: 500, body: { error: 'База недоступна' } });
        await foreignFinish(standin);
        await waitText(page, '#status', 'Не удалось загрузить сборку');
        assert.equal(await textOf(page, '#detail'), 'База недоступна');
        assert.equal(await page.locator('#play').isVisible(), false);
        assert.equal(await page.locator('#retryProfiles').isVisible(), true);
        await page.click('#retryProfiles');
        await ready(page);
        assert.equal(await page.locator('#retryProfiles').isVisible(), false);
        assert.equal(await page.locator('#play').isVisible(), true);

        // A build whose status carries an error is shown as a load failure.
        await chooseBuild(page, 'Сломанная 1.19.2');
        await waitText(page, '#detail', 'Манифест сборки повреждён');
        assert.equal(await textOf(page, '#status'), 'Не удалось загрузить сборку');
        assert.equal(await page.isDisabled('#repair'), true);
        await chooseBuild(page, 'Ванильная 1.20.1');
        await ready(page);

        // A dropped stream reloads builds, then content.
        await standin.control('fixture', { route: 'GET /api/content', status: 500, body: { error: 'Нет новостей' } });
        await standin.dropStream(300);
        await waitText(page, '#contentError', 'Не удалось загрузить новости и серверы. Нет новостей');
        assert.equal(await page.locator('#retryContent').isVisible(), true);
        await page.click('#retryContent');
        await page.waitForFunction(() => document.querySelector('#contentRecovery').classList.contains('hidden'));
        assert.equal(await page.locator('#news .news-preview').count(), 2);

        await standin.control('fixture', { world: { builds: { profiles: [] } } });
        await foreignFinish(standin);
        await waitText(page, '#status', 'Сборка ещё не опубликована');
        assert.equal(await textOf(page, '#detail'), 'Администратор готовит первый игровой релиз');
        assert.equal(await textOf(page, '#profileLabel'), 'Нет доступных сборок');
        assert.equal(await page.isDisabled('#profileTrigger'), true);
      },
      { allowFailures: [/^500 GET \/api\/(profiles|content)$/] },
    ));

  test('server text that looks like markup is shown as text', (t) =>
    main(t, async ({ page, standin }) => {
      const hostile = '<img src=x onerror=window.__pwned=1>';
      const list = await fetchJson(page, '/api/profiles');
      list[0].name = hostile;
      const content = await fetchJson(page, '/api/content');
      content.news[0].title = hostile;
      await standin.control('fixture', { world: { builds: { profiles: list }, content } });
      await standin.dropStream(300);
      await waitText(page, '#profileLabel', hostile);
      await waitText(page, '#news .news-preview strong', hostile);
      assert.equal(await textOf(page, '#profileLabel'), hostile);
      assert.equal(await textOf(page, '#profile-option-0 .profile-option-label'), hostile);
      assert.equal(await page.locator('#news .news-preview strong').first().textContent(), hostile);
      assert.equal(await page.locator('#profilePicker img, #news img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    }));
});
