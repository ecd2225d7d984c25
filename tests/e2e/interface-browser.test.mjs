// The built launcher interface in headless chromium against the stand-in
// local server: the start and its ready report, the local API client against
// scripted faults, the event stream, the plain-browser fallback and the
// shell's title bar, server text kept as text, and a sweep of every route.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor } from '../../tools/local-server/testing.mjs';
import {
  browser, harnessReady, replyTo as replyOf, textOf as text, useChromium, withInterface,
} from './interface-support.mjs';
import { shellCallsOf } from './fake-shell.mjs';

useChromium();

const readyReport = (standin) => waitFor(() => standin.requests('/api/ui/ready')[0], 20000, 'the ready report');

// What the page saw of a call: the value, or the LocalApiError's fields.
const OUTCOME = `async (promise) => {
  try { return { value: await promise }; }
  catch (e) { return { name: e.name, code: e.code ?? null, status: e.status ?? null, message: e.message }; }
}`;

async function apiStatus(standin, path) {
  const res = await fetch(`${standin.origin}${path}`, {
    headers: { cookie: `myrelbrook_desktop=${standin.token}`, 'x-myrelbrook-api-version': '1' },
  });
  return res.json();
}

test('loading the page asks for the runtime, then reports the built release ready', (t) =>
  withInterface(t, { browser }, async ({ standin }) => {
    const report = await readyReport(standin);
    const runtime = standin.requests('/api/launcher-runtime');
    assert.equal(runtime.length, 1);
    assert.ok(runtime[0].id < report.id, 'runtime record before the report');
    assert.equal(runtime[0].method, 'GET');
    assert.equal(report.method, 'POST');
    assert.equal(report.headers['content-type'], 'application/json');
    assert.equal(report.headers['x-myrelbrook-api-version'], '1');
    assert.deepEqual(JSON.parse(report.body), { releaseId: standin.releaseId });
    await waitFor(() => replyOf(standin, report), 10000, 'the report answered');
    assert.equal((await apiStatus(standin, '/api/ui/startup-status')).acknowledged, true);

    const failed = standin.events().filter((e) => e.type === 'reply' && e.status >= 400);
    assert.deepEqual(failed, [], 'no request of the page failed');
    assert.deepEqual(
      standin.events().filter((e) => e.type === 'mismatch'),
      [],
      'every API call carried the cookie and the version header',
    );
  }));

test('the local API client gives each scripted fault its code', (t) =>
  withInterface(
    t,
    { browser, path: 'api', allowFailures: [/^500 POST \/api\/logs\/open-folder$/] },
    async ({ standin, page }) => {
      await harnessReady(page);
      await standin.control('fixture', {
        scripts: [
          { route: 'GET /api/state', versionHeader: '2', body: { fine: true }, times: 1 },
          { route: 'POST /api/logs/open-folder', status: 500, raw: 'Internal trouble', times: 1 },
          { route: 'DELETE /api/account/skin', status: 204, raw: '', times: 1 },
          { route: 'GET /api/auth/microsoft/callback', hold: true, times: 1 },
        ],
      });
      const settled = await page.evaluate(async (outcome) => {
        const settle = eval(outcome);
        const command = window.harness.createCommand(window.harness.request);
        return {
          version: await settle(command('state')),
          text500: await settle(command('openLauncherLogs')),
          empty204: await settle(command('deleteSkin')),
        };
      }, OUTCOME);
      const incompatible = 'Версии лаунчера и интерфейса несовместимы. Перезапустите лаунчер.';
      const invalid = 'Лаунчер вернул некорректный ответ. Повторите попытку.';
      assert.deepEqual(settled, {
        version: { name: 'LocalApiError', code: 'LOCAL_API_INCOMPATIBLE', status: 200, message: incompatible },
        text500: { name: 'LocalApiError', code: 'INVALID_LOCAL_RESPONSE', status: 500, message: invalid },
        empty204: { name: 'LocalApiError', code: 'INVALID_LOCAL_RESPONSE', status: 204, message: invalid },
      });

      // A held request ended by its signal: a connection failure; the stand-in takes the abort in its stride.
      await page.evaluate(() => {
        const abort = new AbortController();
        window.abortHeld = () => abort.abort();
        const command = window.harness.createCommand(window.harness.request);
        window.held = command('microsoftCallback', { signal: abort.signal });
        window.held.catch(() => {});
      });
      await waitFor(() => standin.requests('/api/auth/microsoft/callback').length === 1, 10000, 'the held request');
      const aborted = await page.evaluate(async (outcome) => {
        window.abortHeld();
        return eval(outcome)(window.held);
      }, OUTCOME);
      assert.deepEqual(aborted, {
        name: 'LocalApiError',
        code: 'LOCAL_CONNECTION_FAILED',
        status: null,
        message: 'Не удалось связаться с лаунчером. Проверьте соединение и повторите попытку.',
      });
      await waitFor(() => standin.events().some((e) => e.type === 'aborted'), 10000, 'the abort logged');
      await standin.control('release', { route: 'GET /api/auth/microsoft/callback' });
      assert.deepEqual(await page.evaluate(async (outcome) => {
        const command = window.harness.createCommand(window.harness.request);
        return eval(outcome)(command('health'));
      }, OUTCOME).then((r) => Object.keys(r)), ['value'], 'the stand-in still answers');
    },
  ));

test('on the real page the stream shows interface-update status of its own channel only', (t) =>
  withInterface(t, { browser }, async ({ standin, page }) => {
    const report = await readyReport(standin);
    await waitFor(() => replyOf(standin, report), 10000, 'the report answered');
    await waitFor(() => standin.requests('/api/events').length === 1, 10000, 'the event stream');
    const runtime = JSON.parse(replyOf(standin, standin.requests('/api/launcher-runtime')[0]).body);
    const channel = runtime.uiUpdateChannel || runtime.uiChannel || 'stable';

    await standin.emit({ type: 'ui-update-progress', channel, phase: 'downloading' });
    await page.waitForFunction(() => document.getElementById('uiUpdateStatus').textContent === 'Скачиваем интерфейс…');
    await standin.emit(
      { type: 'ui-update-progress', channel: `${channel}-other`, phase: 'error' },
      { type: 'ui-update-progress', channel, phase: 'ready', pendingVersion: 'ui-2' },
    );
    await page.waitForFunction(() => document.getElementById('uiUpdateStatus').textContent.includes('ui-2'));
    assert.equal(await text(page, '#uiUpdateStatus'), 'Интерфейс ui-2 готов · появится при следующем запуске');
    assert.equal(standin.requests('/api/events').length, 1, 'one stream while it stays up');

    await standin.dropStream(100);
    await waitFor(() => standin.requests('/api/events').length === 2, 20000, 'the browser reconnecting');
  }));

test('the stream client on a harness page: bursts, invalid messages, a drop and the reconnection', (t) =>
  withInterface(t, { browser, path: 'stream', allowFailures: [/^500 GET \/api\/profiles$/] }, async ({ standin, page }) => {
    await harnessReady(page);
    await waitFor(() => standin.requests('/api/events').length === 1, 10000, 'the event stream');
    const drawn = (name) => page.evaluate((n) => window.harness.drawn.filter((d) => d.name === n), name);

    // Ten progress events in one write: one drawing, of the newest.
    const burst = Array.from({ length: 10 }, (_, i) => ({ type: 'repair-progress', phase: 'downloading', completed: i, total: 10 }));
    await standin.emit(...burst);
    await waitFor(async () => (await drawn('renderProgress')).length > 0, 10000, 'the progress drawing');
    await standin.emit({ type: 'repair-complete' }); // anything still pending would be dropped, not drawn late
    const progress = await drawn('renderProgress');
    assert.equal(progress.length, 1);
    assert.equal(progress[0].args[0].completed, 9);

    // An invalid message counts as a stream error: the state refresh loads profiles and content.
    const before = { profiles: standin.requests('/api/profiles').length, content: standin.requests('/api/content').length };
    await standin.emit({ type: 'repair-progress', phase: 'downloading', completed: -1 });
    await waitFor(
      () =>
        standin.requests('/api/profiles').length > before.profiles && standin.requests('/api/content').length > before.content,
      10000,
      'the state refresh',
    );

    // A drop while the profile route fails: the notice shows; the reconnection hides it and reloads.
    const streams = standin.requests('/api/events').length;
    await page.reload({ waitUntil: 'load' }); // a fresh client, connected again
    await harnessReady(page);
    await waitFor(() => standin.requests('/api/events').length === streams + 1, 10000, 'the reloaded page\'s stream');
    await standin.control('fixture', { route: 'GET /api/profiles', status: 500, body: { error: 'нет' }, times: 1 });
    await standin.dropStream(1500);
    await page.waitForFunction(() => !document.getElementById('connectionNotice').classList.contains('hidden'));
    assert.equal(
      await text(page, '#connectionMessage'),
      'Не удалось обновить состояние лаунчера. Проверьте соединение и повторите попытку.',
    );
    const dropped = { profiles: standin.requests('/api/profiles').length, content: standin.requests('/api/content').length };
    await waitFor(() => standin.requests('/api/events').length === streams + 2, 20000, 'the reconnection');
    await page.waitForFunction(() => document.getElementById('connectionNotice').classList.contains('hidden'));
    await waitFor(
      () =>
        standin.requests('/api/profiles').length > dropped.profiles && standin.requests('/api/content').length > dropped.content,
      10000,
      'profiles and content reloaded',
    );
  }));

test('in a plain browser there is no title bar and no update button; the report still goes out', (t) =>
  withInterface(t, { browser }, async ({ standin, page }) => {
    await readyReport(standin);
    const shown = await page.evaluate(() => ({
      desktop: document.documentElement.classList.contains('desktop-window'),
      toolbar: getComputedStyle(document.getElementById('windowControls')).display,
      update: getComputedStyle(document.getElementById('updateLauncher')).display,
    }));
    assert.deepEqual(shown, { desktop: false, toolbar: 'none', update: 'none' });
  }));

test('with the shell the title bar shows and its buttons reach the window', (t) =>
  withInterface(t, { browser, shell: true }, async ({ standin, page }) => {
    await readyReport(standin);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('desktop-window')), true);
    await page.click('#minimizeWindow');
    await page.click('#closeWindow');
    const calls = (await shellCallsOf(page)).filter((c) => c.member.startsWith('currentWindow.'));
    assert.deepEqual(calls, [{ member: 'currentWindow.minimize' }, { member: 'currentWindow.close' }]);
  }));

test('a markup-looking version from the server is shown as text', (t) => {
  const version = `<img src=x onerror="document.title='x'">`;
  return withInterface(
    t,
    {
      browser,
      scenario: {
        routes: {
          'GET /api/launcher-runtime': {
            body: { binaryVersion: '0.6.2', uiVersion: version, uiReleaseId: 'r-1', uiUpdateChannel: 'stable' },
          },
        },
      },
    },
    async ({ standin, page }) => {
      const report = await readyReport(standin);
      assert.deepEqual(JSON.parse(report.body), { releaseId: 'r-1' });
      await page.waitForFunction(() => !document.getElementById('uiVersion').textContent.includes('загружаем'));
      const shown = await page.evaluate(() => {
        const line = document.getElementById('uiVersion');
        return {
          text: line.textContent,
          children: line.children.length,
          images: document.querySelectorAll('#uiVersion img, body > img').length,
          title: document.title,
        };
      });
      assert.deepEqual(shown, { text: `Интерфейс ${version}`, children: 0, images: 0, title: 'Myrelbrook Launcher' });
    },
  );
});

// Every route through the client's `command`, signed in where the world has
// accounts: a JSON reply with the version header, whatever its status, and
// no route unknown to the server. The stream and the two images are checked
// for what they are; signing out comes last.
const NOT_JSON = ['events', 'skinImage', 'playerSkinImage'];
const REMOTE_ACCOUNT = { username: 'alex', password: 'correct horse battery' };

for (const world of ['local', 'remote']) {
  test(`every route answers JSON with the version header (${world} world)`, (t) =>
    // Refusals (401, 400) are answers too: only the format is checked here.
    withInterface(t, { browser, world, path: 'api', allowFailures: [/^4\d\d \w+ \/api\//] }, async ({ page }) => {
      await harnessReady(page);
      const answers = await page.evaluate(
        async ({ skip, account }) => {
          const { ROUTES, createCommand, request, routeUrl } = window.harness;
          const command = createCommand(request);
          const json = (body) => ({ body: JSON.stringify(body), headers: { 'content-type': 'application/json' } });
          if (account) await command('login', json(account));
          const [profile] = await command('profiles');
          const parameters = { profileId: profile.id, channel: 'stable', target: 'linux', arch: 'x86_64', version: '0.6.2' };
          const probe = createCommand(async (url, init = {}) => {
            const body = init.method && init.method !== 'DELETE' ? '{}' : undefined;
            const res = await fetch(url, {
              ...init,
              body,
              headers: { 'x-myrelbrook-api-version': '1', ...(body ? { 'content-type': 'application/json' } : {}) },
            });
            const raw = await res.text();
            let parsed = true;
            try {
              JSON.parse(raw);
            } catch {
              parsed = false;
            }
            return { status: res.status, version: res.headers.get('x-myrelbrook-api-version'), json: parsed };
          });
          const out = {};
          const keys = Object.keys(ROUTES).filter((k) => !skip.includes(k) && k !== 'logout');
          for (const key of [...keys, 'logout']) out[key] = await probe(key, { parameters });

          // The stream answers at once and stays open.
          const abort = new AbortController();
          const stream = await fetch(routeUrl('events'), { signal: abort.signal });
          out.events = { status: stream.status, type: stream.headers.get('content-type') };
          abort.abort();
          return out;
        },
        { skip: NOT_JSON, account: world === 'remote' ? REMOTE_ACCOUNT : null },
      );
      const { events, ...json } = answers;
      assert.equal(events.status, 200);
      assert.match(events.type, /^text\/event-stream/);
      const wrong = Object.entries(json).filter(([, a]) => a.version !== '1' || !a.json || a.status === 404);
      assert.deepEqual(wrong, [], 'routes without a JSON reply and the version header');
    }));
}

test('the two image addresses answer 64 × 64 PNGs', (t) =>
  withInterface(t, { browser, world: 'remote', path: 'api' }, async ({ page }) => {
    await harnessReady(page);
    const images = await page.evaluate(async (account) => {
      const { createCommand, request, routeUrl } = window.harness;
      const command = createCommand(request);
      await command('login', { body: JSON.stringify(account), headers: { 'content-type': 'application/json' } });
      const content = await command('content');
      const names = [...new Set(content.servers.flatMap((s) => s.players))].filter((n) => n.trim() !== '');
      const skins = await command('playerSkins', { query: { names: names.join(',') } });
      const skin = await command('skin');
      const size = async (url) => {
        const res = await fetch(url);
        const bitmap = await createImageBitmap(await res.blob());
        return { status: res.status, type: res.headers.get('content-type'), width: bitmap.width, height: bitmap.height };
      };
      const out = {};
      const [sha] = Object.values(skins);
      if (sha) out.player = await size(routeUrl('playerSkinImage', { sha256: sha }));
      if (skin) out.own = await size(`${routeUrl('skinImage')}?v=${encodeURIComponent(skin.sha256)}`);
      return out;
    }, REMOTE_ACCOUNT);
    assert.ok(images.player, 'the world maps a player to a skin');
    for (const [name, image] of Object.entries(images)) {
      assert.deepEqual(image, { status: 200, type: 'image/png', width: 64, height: 64 }, name);
    }
  }));
