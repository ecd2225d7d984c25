// The launcher-update button and download panel in Chromium, with the fake
// shell playing the update commands and the page's timers under Playwright's
// clock; and the same page in a plain browser, where none of it exists.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  browser, hidden, mainReady, openSettings, pausedClock, textOf, useChromium, waitText, withInterface,
} from './interface-support.mjs';
import { emitShellEvent, scriptShellReply, settleShellCall, shellCallsOf } from './fake-shell.mjs';
import { settingsVariant } from '../../tools/local-server/settings-variants.mjs';

useChromium();

const PREPARE = 'prepare_launcher_update';
const INSTALL = 'install_launcher_update';
const CANCEL = 'cancel_launcher_update';
const NOTHING = { value: { available: false, channel: 'stable' } };
const FOUND = { value: { available: true, channel: 'stable', downloaded: true, releaseId: 'r-063', version: '0.6.3' } };

const commands = async (page) => (await shellCallsOf(page)).filter((c) => c.member === 'invoke').map((c) => c.command);
const count = async (page, command) => (await commands(page)).filter((c) => c === command).length;
const titleOf = (page) => page.getAttribute('#updateLauncher', 'title');

// The shell with the three commands scripted; the page clock installed before load.
const run = (t, replies, body, options = {}) =>
  withInterface(
    t,
    {
      browser,
      shell: { replies: { [PREPARE]: NOTHING, [INSTALL]: { value: true }, [CANCEL]: { value: null }, ...replies } },
      prepare: pausedClock,
      ready: mainReady,
      ...options,
    },
    body,
  );

describe('checks', () => {
  test('the first check comes 1.5 s after start; nothing found reads "Актуальная версия" for 15 minutes', (t) =>
    run(t, {}, async ({ page }) => {
      assert.equal(await hidden(page, '#updateLauncher'), false);
      assert.equal(await textOf(page, '#updateLauncher'), 'Проверить обновление');
      await page.clock.runFor(1400);
      assert.equal(await count(page, PREPARE), 0);
      await page.clock.runFor(100);
      await page.waitForFunction(() => document.querySelector('#updateLauncher').title === 'Актуальная версия');
      assert.equal(await count(page, PREPARE), 1);
      await page.clock.runFor(60000);
      assert.equal(await count(page, PREPARE), 1, 'no second check inside the window');
      const calls = await shellCallsOf(page);
      assert.ok(calls.some((c) => c.member === 'event.listen' && c.event === 'launcher-update-progress'));
      assert.ok(calls.filter((c) => c.member === 'invoke').every((c) => JSON.stringify(c.args) === '{}'), 'no arguments');
    }));

  test('progress fills the panel; an unknown size slides; the end hides it and later payloads are ignored', (t) =>
    run(t, { [PREPARE]: { pending: true } }, async ({ page }) => {
      await page.clock.runFor(1500);
      await waitText(page, '#updateLauncher', 'Проверяем…');
      await emitShellEvent(page, 'launcher-update-progress', { downloaded: 512 * 1024, total: 2 * 1024 * 1024, channel: 'stable' });
      assert.equal(await hidden(page, '#launcherDownloadPanel'), false);
      assert.equal(await textOf(page, '#launcherDownloadPercent'), '25%');
      assert.match(await textOf(page, '#launcherDownloadBytes'), / из /);
      assert.equal(await page.$eval('#launcherDownloadFill', (n) => n.style.width), '25%');
      assert.equal(await page.getAttribute('#launcherDownloadProgress', 'aria-valuenow'), '25');
      assert.equal(await page.$eval('#launcherHero', (n) => n.classList.contains('has-launcher-download')), true);
      assert.equal(await textOf(page, '#updateLauncher'), 'Скачиваем обновление · 25%');

      await emitShellEvent(page, 'launcher-update-progress', { downloaded: 700, total: null, channel: 'stable' });
      assert.equal(await page.$eval('#launcherDownloadPanel', (n) => n.classList.contains('indeterminate')), true);
      assert.equal(await textOf(page, '#launcherDownloadBytes'), 'Размер файла пока неизвестен');
      assert.equal(await textOf(page, '#launcherDownloadPercent'), '');
      assert.equal(await page.getAttribute('#launcherDownloadProgress', 'aria-valuenow'), null);
      assert.equal(await textOf(page, '#updateLauncher'), 'Скачиваем обновление…');

      await emitShellEvent(page, 'launcher-update-progress', { downloaded: 'x', total: 10 });
      assert.equal(await textOf(page, '#updateLauncher'), 'Скачиваем обновление…', 'a malformed payload is ignored');

      await emitShellEvent(page, 'launcher-update-progress', { downloaded: 2048, total: 2048, channel: 'stable' });
      assert.equal(await hidden(page, '#launcherDownloadPanel'), true);
      assert.equal(await page.$eval('#launcherHero', (n) => n.classList.contains('has-launcher-download')), false);
      assert.equal(await textOf(page, '#updateLauncher'), 'Скачиваем обновление · 100%');
      await emitShellEvent(page, 'launcher-update-progress', { downloaded: 10, total: 2048, channel: 'stable' });
      assert.equal(await hidden(page, '#launcherDownloadPanel'), true);
      await settleShellCall(page, PREPARE, NOTHING);
      await page.waitForFunction(() => document.querySelector('#updateLauncher').title === 'Актуальная версия');
    }));

  test('an update found while settings are open waits, and installs once they close', (t) =>
    run(t, { [PREPARE]: FOUND, [INSTALL]: { value: true } }, async ({ page }) => {
      await openSettings(page);
      await page.clock.runFor(1500);
      await page.waitForFunction(
        () => document.querySelector('#updateLauncher').title === 'Обновление 0.6.3 · после завершения работы',
      );
      assert.equal(await page.$eval('#updateLauncher', (n) => n.disabled), true);
      await page.clock.runFor(10000);
      assert.equal(await count(page, INSTALL), 0);
      await page.click('#cancelSettings');
      await page.clock.runFor(5000);
      await waitText(page, '#updateLauncher', 'Перезапускаем…');
      assert.equal(await count(page, INSTALL), 1);
      assert.equal(await titleOf(page), 'Перезапускаем лаунчер…');
    }));

  test('an install reply of false shows "Обновление не подготовлено"', (t) =>
    run(t, { [PREPARE]: FOUND, [INSTALL]: { value: false } }, async ({ page }) => {
      await page.clock.runFor(1500);
      await waitText(page, '#launcherUpdateError', 'Обновление не подготовлено');
      assert.equal(await textOf(page, '#updateLauncher'), 'Повторить обновление');
      assert.equal(await titleOf(page), 'Ошибка обновления · повторить');
    }));

  test('failures show their mapped text in the error line', (t) =>
    run(
      t,
      {},
      async ({ page }) => {
        await page.clock.runFor(1500);
        await page.waitForFunction(() => document.querySelector('#updateLauncher').title === 'Актуальная версия');
        await openSettings(page);
        // [prepare or install rejection, stage, text]
        const rows = [
          [PREPARE, 'QUOTA EXCEEDED', 'Недостаточно места на диске. Освободите место и повторите обновление.'],
          [PREPARE, 'Не удалось скачать: сервер занят', 'Не удалось скачать: сервер занят'],
          [PREPARE, 'bad signature', 'Не удалось проверить файл обновления. Повторите загрузку.'],
          [PREPARE, 'connection reset', 'Не удалось загрузить обновление. Проверьте соединение и повторите попытку.'],
        ];
        for (const [command, error, text] of rows) {
          await scriptShellReply(page, command, { error });
          await page.click('#updateLauncher');
          await waitText(page, '#launcherUpdateError', text);
          assert.equal(await hidden(page, '#launcherUpdateError'), false);
        }
        await scriptShellReply(page, PREPARE, NOTHING);
        await page.click('#updateLauncher');
        await page.waitForFunction(() => document.querySelector('#launcherUpdateError').classList.contains('hidden'));
        // An installation failure in English names the folder.
        await scriptShellReply(page, PREPARE, FOUND);
        await scriptShellReply(page, INSTALL, { error: 'access denied' });
        await page.click('#cancelSettings');
        await page.clock.runFor(910000);
        await page.waitForFunction(() => (document.querySelector('#launcherUpdateError').textContent ?? '').startsWith('Не удалось установить'));
      },
    ));

  test('saving a record stored on "beta" writes "stable", cancels, and the next tick checks again', (t) =>
    run(t, {}, async ({ page, standin }) => {
      await standin.control('fixture', settingsVariant('beta'));
      await page.clock.runFor(1500);
      await page.waitForFunction(() => document.querySelector('#updateLauncher').title === 'Актуальная версия');
      await openSettings(page);
      await page.click('#settingsTabJvm');
      await page.fill('[name=javaPath]', 'managed');
      await page.click('#settingsTabGeneral');
      await page.fill('[name=playerName]', 'Player_1');
      await page.click('#settingsForm button[type=submit]');
      await page.waitForSelector('#settings.hidden', { state: 'attached' });
      const put = standin.requests('/api/settings').find((e) => e.method === 'PUT');
      assert.equal(JSON.parse(put.body).launcherUpdateChannel, 'stable');
      await page.waitForFunction(async () => {
        const calls = window.__fakeShell.calls().filter((c) => c.member === 'invoke');
        return calls.some((c) => c.command === 'cancel_launcher_update');
      });
      assert.equal(await count(page, PREPARE), 1);
      await page.clock.runFor(5000);
      await page.waitForFunction(() =>
        window.__fakeShell.calls().filter((c) => c.command === 'prepare_launcher_update').length === 2,
      );
      const order = await commands(page);
      assert.deepEqual(order, [PREPARE, CANCEL, PREPARE]);
    }));
});

test('in a plain browser the button stays hidden and nothing is invoked', (t) =>
  withInterface(t, { browser, prepare: pausedClock }, async ({ page }) => {
    await mainReady(page);
    await page.clock.runFor(20000);
    assert.equal(await hidden(page, '#updateLauncher'), true);
    assert.equal(await hidden(page, '#launcherDownloadPanel'), true);
    assert.equal(await page.evaluate(() => 'MyrelbrookShell' in window), false);
  }));
