// The main screen's controllers on a harness page (real markup, real modules,
// the stand-in's local world): held replies against newer events, one flight
// per kind, clean install order, a hidden document, redraw churn and the
// optional groups.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { apiCalls as calls, apiLines as lines, browser, harnessReady, until, useChromium, withInterface } from './interface-support.mjs';

useChromium();

const FORGE = 'forge-1.20.1';
const VANILLA = 'vanilla-1.20.1';

const held = async (standin, route) =>
  until(async () => (await standin.held()).some((h) => h.route === route), `a held ${route}`);

// Hides the document until window.__setHidden(false); set before the page's scripts run.
function hiddenDocument() {
  let hidden = true;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  window.__setHidden = (value) => {
    hidden = value;
    document.dispatchEvent(new Event('visibilitychange'));
  };
}

// Counts childList mutations under the given elements, by id.
function countMutations(ids) {
  window.__mutations = Object.fromEntries(ids.map((id) => [id, 0]));
  for (const id of ids) {
    new MutationObserver((records) => {
      window.__mutations[id] += records.filter((r) => r.type === 'childList').length;
    }).observe(document.getElementById(id), { childList: true, subtree: true });
  }
}

const harness = (t, body, options = {}) =>
  withInterface(t, { browser, path: 'main-screen', ...options }, async (opened) => {
    const { page } = opened;
    if (options.init) {
      await page.addInitScript(options.init);
      await page.reload();
    }
    await harnessReady(page);
    if (options.start !== false) {
      await page.evaluate(() => window.harness.start());
    }
    return body(opened);
  });

describe('held replies', () => {
  test('a build list asked before game-start and answered after it keeps the game running', (t) =>
    harness(t, async ({ page, standin }) => {
      await standin.control('fixture', { route: 'GET /api/profiles', hold: true });
      await page.evaluate(() => {
        window.__load = window.harness.load({ fresh: true });
      });
      await held(standin, 'GET /api/profiles');
      await standin.emit({ type: 'game-start', profileId: VANILLA });
      await page.waitForFunction(() => window.harness.state.gameRunning === true);
      await standin.control('release', {});
      assert.equal((await page.evaluate(() => window.__load)).ok, true);
      const state = await page.evaluate(() => ({
        running: window.harness.state.gameRunning,
        builds: window.harness.state.profileChoices.length,
      }));
      assert.deepEqual(state, { running: true, builds: 4 });
    }));

  test('a build list asked during an unsaved selection is dropped', (t) =>
    harness(t, async ({ page, standin }) => {
      await standin.control('fixture', { route: 'PUT /api/settings', hold: true });
      await page.evaluate((id) => {
        const select = document.querySelector('#gameProfile');
        select.value = id;
        select.dispatchEvent(new Event('change', { bubbles: true }));
      }, FORGE);
      await held(standin, 'PUT /api/settings');
      const mark = lines(standin).length;
      assert.equal((await page.evaluate(() => window.harness.load({ fresh: true }))).ok, true);
      assert.deepEqual(lines(standin).slice(mark), ['GET /api/profiles'], 'the flight stops after the list');
      assert.equal(await page.evaluate(() => window.harness.state.profile.id), VANILLA);
      await standin.control('release', {});
      await page.waitForFunction((id) => window.harness.state.profile?.id === id && !window.harness.state.profileSelectionPending, FORGE);
    }));

  test('two loads make one request; a fresh load during a flight exactly one more', (t) =>
    harness(t, async ({ page, standin }) => {
      await standin.control('fixture', { route: 'GET /api/profiles', hold: true });
      const mark = lines(standin).length;
      await page.evaluate(() => {
        window.__loads = Promise.all([
          window.harness.load(),
          window.harness.load(),
          window.harness.load({ fresh: true }),
        ]);
      });
      await held(standin, 'GET /api/profiles');
      await standin.control('release', {});
      await page.evaluate(() => window.__loads);
      assert.equal(lines(standin).slice(mark).filter((l) => l === 'GET /api/profiles').length, 2);
    }));

  test('a session change during install steps stops them after the running request and reports nothing', (t) =>
    harness(t, async ({ page, standin }) => {
      await standin.control('fixture', { world: { settings: { settings: { ...(await settingsOf(page)), profileId: FORGE } } } });
      await page.evaluate(() => window.harness.load({ fresh: true }));
      await standin.control('fixture', { route: 'POST /api/profiles/:profileId/repair', hold: true });
      await page.evaluate(() => {
        window.__install = window.harness.installProfile();
      });
      await held(standin, 'POST /api/profiles/:profileId/repair');
      await page.evaluate(() => window.harness.showLogin(''));
      await standin.control('release', {});
      assert.deepEqual(await page.evaluate(() => window.__install), { ok: true, value: false });
      const steps = lines(standin).filter((l) => /\/(repair|runtime|clean-install|launch)$/.test(l));
      assert.deepEqual(steps, [`POST /api/profiles/${FORGE}/repair`]);
      assert.equal(await page.locator('#status').textContent(), 'Требуется вход');
    }));
});

const settingsOf = (page) =>
  page.evaluate(() => fetch('/api/settings', { headers: { 'x-myrelbrook-api-version': '1' } }).then((r) => r.json()));

describe('install steps', () => {
  test('a clean install sends clean-install, repair and runtime even when the runtime is ready; Vanilla names Minecraft alone', (t) =>
    harness(t, async ({ page, standin }) => {
      await page.waitForFunction(() => window.harness.state.profile?.runtime?.ready === true);
      const mark = lines(standin).length;
      await standin.control('fixture', { route: 'POST /api/profiles/:profileId/runtime', hold: true });
      await page.evaluate(() => {
        window.__install = window.harness.installProfile({ clean: true });
      });
      await held(standin, 'POST /api/profiles/:profileId/runtime');
      assert.equal(await page.locator('#status').textContent(), 'Устанавливаем Minecraft…');
      await standin.control('release', {});
      assert.deepEqual(await page.evaluate(() => window.__install), { ok: true, value: true });
      const steps = lines(standin)
        .slice(mark)
        .filter((l) => /\/(repair|runtime|clean-install)$/.test(l))
        .map((l) => l.split('/').at(-1));
      assert.deepEqual(steps, ['clean-install', 'repair', 'runtime']);
    }));
});

describe('drawing', () => {
  test('while hidden, loads change the state and draw nothing; becoming visible draws once', (t) =>
    harness(
      t,
      async ({ page }) => {
        await page.evaluate(countMutations, ['servers', 'news', 'profileMenu']);
        await page.evaluate(() => window.harness.start());
        await page.waitForFunction(() => window.harness.state.profileChoices.length === 4);
        await page.evaluate(() => window.harness.loadContent({ fresh: true }));
        assert.equal(await page.locator('#profileLabel').textContent(), 'Загружаем сборки…', 'nothing drawn into the select yet');
        assert.deepEqual(await page.evaluate(() => window.__mutations), { servers: 0, news: 0, profileMenu: 0 });
        await page.evaluate(() => window.__setHidden(false));
        assert.equal(await page.locator('#profileLabel').textContent(), 'Ванильная 1.20.1');
        assert.deepEqual(await page.evaluate(() => window.__mutations), { servers: 1, news: 1, profileMenu: 1 });
      },
      { init: hiddenDocument, start: false },
    ));

  test('identical content replies redraw nothing; the open settings keep their server field', (t) =>
    harness(t, async ({ page, standin }) => {
      await page.waitForFunction(() => document.querySelectorAll('#servers .server-row').length === 3);
      await page.evaluate(countMutations, ['servers', 'news', 'profileMenu']);
      for (let i = 0; i < 3; i += 1) await page.evaluate(() => window.harness.loadContent({ fresh: true }));
      await page.evaluate(() => window.harness.load({ fresh: true }));
      assert.deepEqual(await page.evaluate(() => window.__mutations), { servers: 0, news: 0, profileMenu: 0 });

      await page.evaluate(() => {
        window.harness.state.settingsOpen = true;
        document.querySelector('#gameServerSetting').value = 'forge';
      });
      await page.evaluate(() => window.harness.loadContent({ fresh: true }));
      assert.equal(await page.evaluate(() => document.querySelector('#gameServerSetting').value), 'forge');
      const content = await page.evaluate(() =>
        fetch('/api/content', { headers: { 'x-myrelbrook-api-version': '1' } }).then((r) => r.json()),
      );
      content.servers[0].name = 'Выживание+';
      await standin.control('fixture', { world: { content: { servers: content.servers } } });
      await page.evaluate(() => window.harness.loadContent({ fresh: true }));
      assert.equal(await page.evaluate(() => document.querySelector('#gameServerSetting').value), 'forge');
      assert.equal(await page.locator('#gameServerSetting option').nth(1).textContent(), 'Выживание+');
      await page.evaluate(() => {
        window.harness.state.settingsOpen = false;
      });
      await page.evaluate(() => window.harness.loadContent({ fresh: true }));
      assert.equal(await page.evaluate(() => document.querySelector('#gameServerSetting').value), 'survival');
    }));
});

describe('optional groups', () => {
  test('the boxes match the build; a change saves the checked ids in order; a failure alerts, then reloads', (t) =>
    harness(
      t,
      async ({ page, standin }) => {
        await standin.control('fixture', { world: { settings: { settings: { ...(await settingsOf(page)), profileId: FORGE } } } });
        await page.evaluate(() => window.harness.load({ fresh: true }));
        const boxes = await page.$$eval('#optionalGroups input', (list) =>
          list.map((b) => [b.value, b.checked, b.disabled, b.parentElement.textContent]),
        );
        assert.deepEqual(boxes, [
          ['shaders', false, false, ' Шейдеры'],
          ['minimap', true, false, ' Миникарта'],
          ['replay', false, true, ' Запись повторов'],
        ]);
        assert.equal(await page.evaluate(() => document.querySelector('#optionalSection').classList.contains('hidden')), false);

        const mark = calls(standin).length;
        await page.evaluate(() => document.querySelector('#optionalGroups input[value="shaders"]').click());
        const put = await until(
          () => calls(standin).slice(mark).find((c) => c.line === `PUT /api/profiles/${FORGE}/options`),
          'the options save',
        );
        assert.deepEqual(put.body, { selected: ['shaders', 'minimap'] });
        await until(() => lines(standin).slice(mark).includes('GET /api/profiles'), 'the reload');

        const alerts = [];
        page.on('dialog', (dialog) => {
          alerts.push(dialog.message());
          dialog.accept();
        });
        await standin.control('fixture', {
          route: 'PUT /api/profiles/:profileId/options',
          status: 500,
          body: { error: 'Не удалось сохранить компоненты' },
        });
        await page.waitForFunction(() => document.querySelector('#optionalGroups input[value="shaders"]')?.checked);
        const second = calls(standin).length;
        await page.evaluate(() => document.querySelector('#optionalGroups input[value="minimap"]').click());
        await until(() => alerts.length === 1, 'the alert');
        assert.deepEqual(alerts, ['Не удалось сохранить компоненты']);
        await until(() => lines(standin).slice(second).includes('GET /api/profiles'), 'the reload after the failure');
      },
      { allowFailures: [/^500 PUT \/api\/profiles\/[^/]+\/options$/] },
    ));
});
