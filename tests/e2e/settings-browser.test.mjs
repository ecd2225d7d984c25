// The settings screen in Chromium against the stand-in: loading, saving in
// both modes, failures, the JVM tab's live checks and preview, the Discord
// tab, and the small actions.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  bodyOf, browser, hidden, mainReady, openSettings, pausedClock, textOf, until, useChromium, waitText, withInterface,
} from './interface-support.mjs';
import { settingsVariant } from '../../tools/local-server/settings-variants.mjs';
import { loadWorld } from '../../tools/local-server/worlds.mjs';

useChromium();

const VANILLA = 'vanilla-1.20.1';
const FORGE = 'forge-1.20.1';
const STORED = loadWorld('local').settings.settings;

const requestsOf = (standin, line) => standin.requests().filter((e) => `${e.method} ${e.route}` === line || `${e.method} ${e.path}` === line);

const TAB_OF = { javaPath: 'Jvm', minMemoryMb: 'Jvm', maxMemoryMb: 'Jvm', customJvmArguments: 'Jvm' };

// Fills a field on its own tab, as a user has to.
async function fill(page, name, value) {
  await page.click(`#settingsTab${TAB_OF[name] ?? 'General'}`);
  await page.fill(`[name=${name}]`, value);
}

// The local world stores no Java and a player name the form's pattern refuses.
async function fillRequired(page) {
  await fill(page, 'javaPath', 'managed');
  await fill(page, 'playerName', 'Player_1');
}

// Runs `action` and answers the alert it raises; resolves to its text.
function alertOf(page, action, timeoutMs = 15000) {
  const shown = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no alert')), timeoutMs);
    page.once('dialog', async (dialog) => {
      clearTimeout(timer);
      const text = dialog.message();
      await dialog.dismiss();
      resolve(text);
    });
  });
  return Promise.all([shown, action()]).then(([text]) => text);
}

const save = (page) => page.click('#settingsForm button[type=submit]');
const puts = (standin) => requestsOf(standin, 'PUT /api/settings');

const run = (t, body, options = {}) => withInterface(t, { browser, ready: mainReady, ...options }, body);

describe('saving', () => {
  test('a per-user save sends the record with the form over it, stable channels and the build of the chosen server', (t) =>
    run(t, async ({ page, standin }) => {
      await openSettings(page);
      assert.equal(await textOf(page, '#settingsTitle'), 'Настройки');
      await fillRequired(page);
      await fill(page, 'maxMemoryMb', '6144');
      await page.click('#settingsTabGeneral');
      await page.selectOption('#gameServerSetting', 'forge');
      await save(page);
      const put = await until(() => puts(standin)[0], 'the save');
      assert.equal(put.headers['content-type'], 'application/json');
      assert.deepEqual(bodyOf(put), {
        ...STORED,
        serverId: 'forge',
        profileId: FORGE,
        javaPath: 'managed',
        playerName: 'Player_1',
        gameRoot: STORED.gameRoot,
        minMemoryMb: 1024,
        maxMemoryMb: 6144,
        downloadLimitMbps: 0,
        customJvmArguments: '',
        discordPresence: true,
        profileChannel: 'stable',
        launcherUpdateChannel: 'stable',
        uiUpdateChannel: 'stable',
        memoryProfileId: VANILLA,
      });
      await page.waitForSelector('#settings.hidden', { state: 'attached' });
      // Builds and content are reloaded together.
      await until(() => requestsOf(standin, 'GET /api/profiles').length >= 2, 'the build reload');
    }));

  test('saved values show when the screen opens again', (t) =>
    run(t, async ({ page, standin }) => {
      await openSettings(page);
      await fillRequired(page);
      await fill(page, 'minMemoryMb', '2048');
      await page.click('#settingsTabGeneral');
      await page.selectOption('#gameServerSetting', 'creative');
      await save(page);
      await until(() => puts(standin)[0], 'the save');
      await page.waitForSelector('#settings.hidden', { state: 'attached' });
      await openSettings(page);
      assert.equal(await page.inputValue('[name=minMemoryMb]'), '2048');
      assert.equal(await page.inputValue('#gameServerSetting'), 'creative');
    }));

  test('a record without memory keys and no build saves without them', (t) =>
    run(t, async ({ page, standin }) => {
      await standin.control('fixture', { world: { builds: { profiles: [] } } });
      await standin.control('fixture', settingsVariant('no-memory'));
      await page.reload();
      await page.waitForFunction(() => document.querySelector('#settingsButton'));
      await page.waitForTimeout(200);
      await page.click('#settingsButton');
      await waitText(page, '#settingsDescription', 'Всё для следующего запуска — в одном окне.');
      assert.equal(await hidden(page, '#jvmFields'), true);
      assert.equal(await page.$eval('[name=minMemoryMb]', (n) => n.disabled), true);
      await fill(page, 'playerName', 'Player_1');
      await save(page);
      const body = bodyOf(await until(() => puts(standin)[0], 'the save'));
      assert.equal('minMemoryMb' in body, false);
      assert.equal('maxMemoryMb' in body, false);
      assert.equal(body.javaPath, '', 'a disabled field keeps the stored value');
      assert.equal(body.memoryProfileId, VANILLA);
    }, { allowFailures: [] }));

  test('a record whose keys include length and item loads and sends them back', (t) =>
    run(t, async ({ page, standin }) => {
      await standin.control('fixture', settingsVariant('extra-keys'));
      await openSettings(page);
      await fillRequired(page);
      await save(page);
      const body = bodyOf(await until(() => puts(standin)[0], 'the save'));
      assert.equal(body.length, 3);
      assert.equal(body.item, 'x');
      assert.equal(body.namedItem, 'y');
    }));

  test('a stored server the list cannot show is kept by a save that changes only RAM', (t) =>
    run(t, async ({ page, standin }) => {
      // The server is no longer listed, yet a build still serves it.
      await standin.control('fixture', {
        world: { settings: { settings: { ...STORED, serverId: 'forge', profileId: FORGE } }, content: { servers: [] } },
      });
      await page.reload();
      await mainReady(page);
      await openSettings(page);
      assert.equal(await page.inputValue('#gameServerSetting'), 'forge');
      assert.equal(await page.locator('#gameServerSetting option:checked').textContent(), 'forge');
      await fillRequired(page);
      await fill(page, 'maxMemoryMb', '3072');
      await save(page);
      const body = bodyOf(await until(() => puts(standin)[0], 'the save'));
      assert.equal(body.serverId, 'forge');
      assert.equal(body.profileId, FORGE);
      assert.equal(body.maxMemoryMb, 3072);
    }));

  test('with content failing, a RAM-only save keeps the stored server', (t) =>
    run(
      t,
      async ({ page, standin }) => {
        await standin.control('fixture', {
          world: { settings: { settings: { ...STORED, serverId: 'forge', profileId: FORGE } } },
        });
        await standin.control('fixture', { route: 'GET /api/content', status: 500, body: { error: 'нет' }, times: 50 });
        await page.reload();
        await mainReady(page);
        await openSettings(page);
        assert.equal(await page.inputValue('#gameServerSetting'), 'forge');
        await fillRequired(page);
        await fill(page, 'maxMemoryMb', '3072');
        await save(page);
        const body = bodyOf(await until(() => puts(standin)[0], 'the save'));
        assert.equal(body.serverId, 'forge');
      },
      { allowFailures: [/^500 GET \/api\/content$/] },
    ));

  test('a server no build serves gives its alert after a re-read, and nothing is sent', (t) =>
    run(t, async ({ page, standin }) => {
      await standin.control('fixture', {
        world: { builds: { profiles: loadWorld('local').builds.profiles.filter((b) => b.id === FORGE) } },
      });
      await page.reload();
      await mainReady(page);
      await openSettings(page);
      await fillRequired(page);
      await page.click('#settingsTabGeneral');
      await page.selectOption('#gameServerSetting', 'survival');
      const reads = requestsOf(standin, 'GET /api/settings').length;
      const saves = puts(standin).length;
      assert.equal(await alertOf(page, () => save(page)), 'Для выбранного сервера нет доступной сборки. Выберите другой сервер.');
      assert.equal(requestsOf(standin, 'GET /api/settings').length, reads + 1, 'the settings were read again');
      assert.equal(puts(standin).length, saves);
      assert.equal(await hidden(page, '#settings'), false, 'the screen stays open');
    }));

  test('a save the server refuses gives its message; saved-but-not-shown gives the longer one', (t) =>
    run(
      t,
      async ({ page, standin }) => {
        await openSettings(page);
        await fillRequired(page);
        await standin.control('fixture', { route: 'PUT /api/settings', status: 500, body: { error: 'Диск занят' } });
        assert.equal(await alertOf(page, () => save(page)), 'Диск занят');
        await page.waitForFunction(() => !document.querySelector('#settingsForm button[type=submit]').disabled);
        await standin.control('fixture', { route: 'GET /api/profiles', status: 500, body: { error: 'Сборки недоступны' } });
        assert.equal(await alertOf(page, () => save(page)), 'Настройки сохранены. Не удалось обновить экран: Сборки недоступны');
      },
      { allowFailures: [/^500 PUT \/api\/settings$/, /^500 GET \/api\/profiles$/] },
    ));

  test('a load failure shows an alert and closes; an authentication error goes to sign-in, then global settings', (t) =>
    run(
      t,
      async ({ page, standin }) => {
        await standin.control('fixture', { route: 'GET /api/settings', status: 500, body: { error: 'Нет настроек' } });
        assert.equal(await alertOf(page, () => page.click('#settingsButton')), 'Нет настроек');
        await page.waitForSelector('#settings.hidden', { state: 'attached' });

        await standin.control('fixture', {
          route: 'GET /api/settings',
          status: 401,
          body: { error: 'Сессия истекла — войдите заново', code: 'AUTH_REQUIRED' },
        });
        await page.click('#settingsButton');
        await page.waitForSelector('#login:not(.hidden)');
        await page.waitForSelector('#settings.hidden', { state: 'attached' });

        // From the sign-in screen: the three global settings only.
        await page.click('#loginSettingsButton');
        await waitText(page, '#settingsDescription', 'Обновления приложения доступны без входа.');
        assert.equal(await textOf(page, '#settingsTitle'), 'Настройки лаунчера');
        assert.equal(await textOf(page, '#closeSettingsLabel'), 'К входу');
        assert.equal(await hidden(page, '#login'), true);
        assert.equal(await hidden(page, '#settingsGameFields'), true);
        assert.deepEqual(
          await page.$$eval('#settingsGameFields input, #settingsGameFields select', (nodes) => [...new Set(nodes.map((n) => n.disabled))]),
          [true],
        );
        await page.click('#settingsTabDiscord');
        await page.click('[name=discordPresence]');
        await save(page);
        const put = await until(() => requestsOf(standin, 'PUT /api/settings/global')[0], 'the global save');
        assert.deepEqual(bodyOf(put), { discordPresence: false, launcherUpdateChannel: 'stable', uiUpdateChannel: 'stable' });
        await page.waitForSelector('#login:not(.hidden)');
        assert.equal(await hidden(page, '#settings'), true);
      },
      { allowFailures: [/^500 GET \/api\/settings$/, /^401 GET \/api\/settings$/] },
    ));
});

// Chromium lets a click write to the clipboard whatever the permission says;
// the launcher's web view refuses on the loopback origin, as this does.
const refuseClipboard = (page) =>
  page.addInitScript(() => {
    Object.defineProperty(Clipboard.prototype, 'writeText', {
      value: () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')),
    });
  });

describe('JVM tab', () => {
  const clock = { prepare: pausedClock };
  const previews = (standin) => requestsOf(standin, `POST /api/profiles/${VANILLA}/jvm-arguments`);

  test('typing sends one preview 250 ms after the last key, older ones are aborted, bad text sends nothing', (t) =>
    run(
      t,
      async ({ page, standin }) => {
        await standin.control('fixture', { world: { settings: { previewDelayMs: 60000 } } });
        await openSettings(page);
        await page.click('#settingsTabJvm');
        // Entering the tab with a valid form previews at once.
        await until(() => previews(standin).length === 1, 'the preview on entering');
        assert.equal(await textOf(page, '#jvmPreviewStatus'), 'Собираем параметры…');
        const area = page.locator('#customJvmArguments');
        await area.focus();
        for (const key of '-Da=1') {
          await page.keyboard.type(key);
          await page.clock.runFor(50);
        }
        await page.clock.runFor(150);
        assert.equal(previews(standin).length, 1, 'nothing before 250 ms');
        await until(() => standin.events().some((e) => e.type === 'aborted' && e.route === 'POST /api/profiles/:profileId/jvm-arguments'), 'the first preview aborted');
        await page.clock.runFor(50);
        await until(() => previews(standin).length === 2, 'one preview after the burst');
        assert.equal(bodyOf(previews(standin)[1]).customJvmArguments, '-Da=1');
        await page.clock.runFor(1000);
        assert.equal(previews(standin).length, 2);

        await page.keyboard.type('\n-Xmx4G');
        await waitText(page, '#jvmError', 'Объём RAM задаётся в полях выше. Удалите параметр -Xmx4G.');
        assert.equal(await textOf(page, '#jvmPreviewStatus'), 'Исправьте параметры слева.');
        assert.equal(await page.$eval('#settingsForm button[type=submit]', (n) => n.disabled), true);
        assert.equal(await page.getAttribute('#customJvmArguments', 'aria-invalid'), 'true');
        await page.clock.runFor(1000);
        assert.equal(previews(standin).length, 2, 'an invalid text sends nothing');
        await until(() => standin.events().filter((e) => e.type === 'aborted').length >= 2, 'the second preview aborted');
      },
      clock,
    ));

  test('a build not yet installed says so and still opens the full list', (t) =>
    run(t, async ({ page, standin }) => {
      await standin.control('fixture', { world: { settings: { settings: { ...STORED, profileId: FORGE, serverId: 'forge' } } } });
      await page.reload();
      await mainReady(page);
      await openSettings(page);
      await page.click('#settingsTabJvm');
      await waitText(page, '#jvmPreviewStatus', 'После установки сборки здесь появятся также параметры Minecraft и загрузчика.');
      assert.equal(await page.$eval('#showJvmArguments', (n) => n.disabled), false);
      assert.match(await textOf(page, '#jvmPreview'), /^-Xms1024M\n-Xmx4096M\n-XX:\+UseG1GC$/);
    }));

  for (const granted of [true, false]) {
    test(`copy ${granted ? 'with' : 'without'} clipboard permission`, (t) =>
      run(
        t,
        async ({ page }) => {
          await openSettings(page);
          await page.click('#settingsTabJvm');
          await page.waitForFunction(() => /параметров · Java: /.test(document.querySelector('#jvmPreviewStatus').textContent));
          await page.click('#showJvmArguments');
          await page.waitForSelector('#jvmArgumentsModal:not(.hidden)');
          await page.click('#copyJvmArguments');
          if (granted) {
            await waitText(page, '#jvmCopyStatus', 'Скопировано');
            const copied = await page.evaluate(() => navigator.clipboard.readText());
            assert.equal(copied, await textOf(page, '#fullJvmArguments'));
          } else {
            await waitText(page, '#jvmCopyStatus', 'Выделите список и скопируйте вручную.');
            const selected = await page.evaluate(() => document.getSelection().toString());
            assert.equal(selected, await textOf(page, '#fullJvmArguments'));
          }
          await page.click('#closeJvmArguments');
          await page.waitForSelector('#jvmArgumentsModal.hidden', { state: 'attached' });
        },
        granted ? { contextOptions: { permissions: ['clipboard-read', 'clipboard-write'] } } : { prepare: refuseClipboard },
      ));
  }
});

describe('tabs and Discord', () => {
  const presence = (standin) => requestsOf(standin, 'GET /api/discord-presence');

  test('arrow keys wrap; the status is polled every 5 s only while its tab shows and the screen is open', (t) =>
    run(
      t,
      async ({ page, standin }) => {
        await openSettings(page);
        await page.focus('#settingsTabGeneral');
        await page.keyboard.press('ArrowLeft');
        assert.equal(await page.getAttribute('#settingsTabDiscord', 'aria-selected'), 'true');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'settingsTabDiscord');
        assert.equal(await hidden(page, '#settingsDiscord'), false);
        await until(() => presence(standin).length === 1, 'the status on entering');
        await waitText(page, '#discordStatus', 'Discord подключён');
        await page.clock.runFor(5000);
        await until(() => presence(standin).length === 2, 'one poll');
        await page.clock.runFor(10000);
        await until(() => presence(standin).length === 4, 'two more polls');
        await page.keyboard.press('ArrowRight');
        assert.equal(await page.getAttribute('#settingsTabGeneral', 'aria-selected'), 'true');
        await page.clock.runFor(15000);
        assert.equal(presence(standin).length, 4, 'no poll on another tab');
        await page.keyboard.press('End');
        await until(() => presence(standin).length === 5, 'the status on entering again');
        await page.click('#cancelSettings');
        await page.clock.runFor(15000);
        assert.equal(presence(standin).length, 5, 'no poll once closed');
      },
      { prepare: pausedClock },
    ));

  test('outside text stays text, and a failed status says so', (t) =>
    run(
      t,
      async ({ page, standin }) => {
        await standin.control('fixture', {
          world: {
            settings: {
              presence: { message: '<i>ok</i>', applicationName: '<b>app</b>', launcherActivity: { details: '<b>x</b>' } },
            },
          },
        });
        await openSettings(page);
        await page.click('#settingsTabDiscord');
        await waitText(page, '#launcherPresencePreview', '<b>x</b>');
        assert.equal(await page.$$eval('#settingsDiscord b', (nodes) => nodes.length), 0);
        assert.equal(await textOf(page, '#discordStatus'), '<i>ok</i>');
        assert.equal(await textOf(page, '#gamePresencePreview'), 'В главном меню');
        assert.equal(await textOf(page, '#gamePresenceVersion'), 'Minecraft 1.20.1');
        assert.deepEqual(await page.$$eval('#discordPreviews .discord-application-name', (n) => n.map((x) => x.textContent)), [
          '<b>app</b>',
          '<b>app</b>',
        ]);
        await page.click('[name=discordPresence]');
        assert.equal(await hidden(page, '#discordPreviews'), true);
        assert.equal(await textOf(page, '#discordStatus'), 'Изменения применятся после сохранения.');
        await page.click('[name=discordPresence]');
        await standin.control('fixture', { route: 'GET /api/discord-presence', status: 500, body: { error: 'x' } });
        await page.click('#settingsTabGeneral');
        await page.click('#settingsTabDiscord');
        await waitText(page, '#discordStatus', 'Не удалось проверить подключение Discord.');
      },
      { allowFailures: [/^500 GET \/api\/discord-presence$/] },
    ));
});

describe('small actions', () => {
  test('clean install asks first, then runs clean-install, repair and runtime; folder and logs send their requests', (t) =>
    run(t, async ({ page, standin }) => {
      await openSettings(page);
      await page.click('#openInstanceFolder');
      await until(() => requestsOf(standin, `POST /api/profiles/${VANILLA}/open-folder`).length === 1, 'the folder request');
      await page.click('#openLauncherLogs');
      await until(() => requestsOf(standin, 'POST /api/logs/open-folder').length === 1, 'the logs request');
      await page.click('#cleanInstall');
      await page.waitForSelector('#cleanInstallConfirm:not(.hidden)');
      await page.click('#cancelCleanInstall');
      await page.waitForSelector('#cleanInstallConfirm.hidden', { state: 'attached' });
      await page.click('#cleanInstall');
      await page.click('#confirmCleanInstall');
      await page.waitForSelector('#settings.hidden', { state: 'attached' });
      const steps = await until(() => {
        const found = standin
          .requests()
          .filter((e) => e.method === 'POST' && /\/(clean-install|repair|runtime)$/.test(e.path))
          .map((e) => e.path.split('/').at(-1));
        return found.length >= 3 && found;
      }, 'the install steps');
      assert.deepEqual(steps, ['clean-install', 'repair', 'runtime']);
    }));

  test('failed folder and logs requests show their messages', (t) =>
    run(
      t,
      async ({ page, standin }) => {
        await openSettings(page);
        for (const [selector, route, message] of [
          ['#openInstanceFolder', 'POST /api/profiles/:profileId/open-folder', 'Папка недоступна'],
          ['#openLauncherLogs', 'POST /api/logs/open-folder', 'Логи недоступны'],
        ]) {
          await standin.control('fixture', { route, status: 500, body: { error: message } });
          assert.equal(await alertOf(page, () => page.click(selector)), message);
        }
      },
      { allowFailures: [/^500 POST \/api\/profiles\/[^/]+\/open-folder$/, /^500 POST \/api\/logs\/open-folder$/] },
    ));
});
