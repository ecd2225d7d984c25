import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeDocument, FakeEvent, loadHtml } from '../fake-dom.mjs';
import { settle } from '../fake-clock.mjs';
import { DEFAULT_FACTORIES, isAuthenticationError, startApp } from '../../../web/src/frame/app.js';

const PAGE = new URL('../../../web/index.html', import.meta.url);

const CREATION_ORDER = [
  'windowControls',
  'uiState',
  'uiRelease',
  'skinRenderer',
  'skinPanel',
  'mainScreen',
  'newsModal',
  'playersModal',
  'profilePicker',
  'dataLoader',
  'session',
  'launch',
  'settings',
  'modalManager',
  'launcherUpdate',
  'eventStream',
];

// Every factory records its creation and options; every operation of what it
// returns records its call.
function recordingFactories(overrides = {}) {
  const log = [];
  const options = {};
  const controllers = {};
  const factories = {};
  for (const name of Object.keys(DEFAULT_FACTORIES)) {
    factories[name] = (arg) => {
      log.push(['create', name]);
      options[name] = arg;
      if (name === 'uiState') return { profile: undefined };
      const own = overrides[name] ?? {};
      controllers[name] = new Proxy(own, {
        get(target, op) {
          if (op in target) return target[op];
          if (typeof op !== 'string' || op === 'then') return undefined;
          return (...args) => {
            log.push([name, op, ...args]);
            return undefined;
          };
        },
      });
      return controllers[name];
    };
  }
  return { factories, log, options, controllers };
}

const fakeShell = () => ({
  invoke: async () => {},
  currentWindow: { minimize: async () => {}, close: async () => {}, startDragging: async () => {} },
  listen: async () => () => {},
});

function start({ shell = null, overrides, warnings = [] } = {}) {
  const recording = recordingFactories(overrides);
  const document = loadHtml(PAGE);
  const window = new FakeDocument();
  const app = startApp({
    factories: recording.factories,
    document,
    window,
    shell,
    console: { warn: (...args) => warnings.push(args) },
  });
  return { ...recording, app, document, window, warnings };
}

const creations = (log) => log.filter((e) => e[0] === 'create').map((e) => e[1]);

test('creation order, then ready and bootstrap', async (t) => {
  await t.test('inside the shell', () => {
    const { log } = start({ shell: fakeShell() });
    assert.deepEqual(creations(log), CREATION_ORDER);
    const afterCreation = log.slice(log.findLastIndex((e) => e[0] === 'create') + 1);
    assert.deepEqual(afterCreation, [
      ['uiRelease', 'ready'],
      ['session', 'bootstrap'],
    ]);
  });
  await t.test('a plain browser has no launcher-update controller and no window handle', () => {
    const { log, options } = start({ shell: null });
    assert.deepEqual(
      creations(log),
      CREATION_ORDER.filter((name) => name !== 'launcherUpdate'),
    );
    assert.equal(options.windowControls.api, null);
  });
  await t.test('a shell without the command call has no launcher-update controller', () => {
    const shell = { ...fakeShell(), invoke: null };
    const { log, options } = start({ shell });
    assert.equal(creations(log).includes('launcherUpdate'), false);
    assert.equal(options.windowControls.api, shell.currentWindow);
  });
});

test('wiring', async (t) => {
  await t.test('options handed to the controllers', () => {
    const { options, app } = start({ shell: fakeShell() });
    assert.deepEqual(Object.keys(options.uiRelease).sort(), ['$', 'state']);
    assert.equal(options.uiRelease.state, app.state);
    assert.equal(options.uiRelease.$('#uiVersion').id, 'uiVersion');
    assert.equal(options.skinRenderer.id, 'skinPreview');
    assert.deepEqual(Object.keys(options.newsModal), ['$']);
    assert.deepEqual(Object.keys(options.playersModal), ['$']);
    assert.deepEqual(Object.keys(options.profilePicker), ['$', 'document']);
    for (const [name, keys] of Object.entries({
      dataLoader: ['onProfileControlChange', 'onAuthenticationError', 'onNewsChange', 'onNewsSelect', 'onServersChange',
        'onPlayersSelect', '$', 'state', 'requireProfile', 'renderDetail', 'renderStatus', 'renderGameState', 'renderAccess'],
      session: ['$', 'state', 'refreshSkin', 'resetSkin', 'setSkinPanelOpen', 'renderDetail', 'load', 'loadContent', 'onSessionEnd',
        'onStartupEnd'],
      launch: ['state', '$', 'requireProfile', 'renderDetail', 'renderStatus', 'showLogin', 'load', 'renderGameState', 'renderAccess'],
      settings: ['$', 'state', 'refreshMicrosoftSettings', 'requireProfile', 'installProfile', 'syncProfileControl',
        'syncSavedSelection', 'onAuthenticationError', 'renderAccess', 'load', 'loadContent', 'onUpdateChannelsChanged'],
      modalManager: ['$', 'closeSettings', 'closeSkin', 'closeNews', 'closePlayers', 'refreshMicrosoftSettings'],
      eventStream: ['applyEvent', 'errorLine', 'renderAccess', 'renderGameFailure', 'onUiUpdate', 'activityText', '$', 'renderDetail', 'renderProgress',
        'state', 'load', 'renderGameState', 'loadContent', 'showLogin'],
    })) {
      for (const key of keys) assert.ok(key in options[name], `${name}.${key}`);
    }
  });

  await t.test('callbacks reach controllers created later', () => {
    const { options, log } = start({ shell: fakeShell() });
    const mark = log.length;
    const error = { code: 'AUTH_REQUIRED', message: 'Войдите' };
    options.skinPanel.onAuthenticationError(error);
    options.dataLoader.onAuthenticationError(error);
    options.session.onSessionEnd();
    options.session.onStartupEnd();
    options.dataLoader.onProfileControlChange();
    options.dataLoader.onNewsChange(['n']);
    options.dataLoader.onNewsSelect(1);
    options.dataLoader.onServersChange(['s']);
    options.dataLoader.onPlayersSelect('srv');
    options.settings.installProfile({ clean: true });
    options.settings.refreshMicrosoftSettings();
    options.modalManager.closeSettings();
    options.modalManager.closeNews();
    options.modalManager.closePlayers();
    options.eventStream.onUiUpdate({ phase: 'ready' });
    options.eventStream.showLogin('Сессия истекла');
    options.launch.load({ fresh: true });
    options.session.refreshSkin();
    assert.deepEqual(log.slice(mark), [
      ['session', 'handleAuthenticationError', error],
      ['session', 'showLogin', 'Войдите'],
      ['settings', 'closeSettings'],
      ['dataLoader', 'startupEnded'],
      ['profilePicker', 'sync'],
      ['newsModal', 'update', ['n']],
      ['newsModal', 'open', 1],
      ['playersModal', 'update', ['s']],
      ['playersModal', 'open', 'srv'],
      ['launch', 'installProfile', { clean: true }],
      ['session', 'refreshMicrosoftSettings'],
      ['settings', 'closeSettings'],
      ['newsModal', 'close'],
      ['playersModal', 'closePanel'],
      ['uiRelease', 'update', { phase: 'ready' }],
      ['session', 'showLogin', 'Сессия истекла'],
      ['dataLoader', 'load', { fresh: true }],
      ['skinPanel', 'refreshSkin'],
    ]);
  });

  await t.test('closeSkin is a click on #closeSkin', () => {
    const { options, document } = start();
    let clicks = 0;
    document.getElementById('closeSkin').addEventListener('click', () => {
      clicks += 1;
    });
    options.modalManager.closeSkin();
    assert.equal(clicks, 1);
  });

  await t.test('channel hooks', () => {
    const { options, log, app } = start({ shell: fakeShell() });
    const invalidated = [];
    app.state.launcherUpdater = { invalidate: () => invalidated.push('launcher') };
    const mark = log.length;
    const hook = options.settings.onUpdateChannelsChanged;
    hook({ previous: { launcherUpdateChannel: 'stable', uiUpdateChannel: 'stable' }, current: { launcherUpdateChannel: 'stable', uiUpdateChannel: 'stable' } });
    assert.deepEqual(invalidated, []);
    assert.equal(log.length, mark);
    hook({ previous: { launcherUpdateChannel: 'stable', uiUpdateChannel: 'stable' }, current: { launcherUpdateChannel: 'beta', uiUpdateChannel: 'beta' } });
    assert.deepEqual(invalidated, ['launcher']);
    assert.deepEqual(log.slice(mark), [['uiRelease', 'invalidate']]);
    delete app.state.launcherUpdater;
    hook({ previous: { launcherUpdateChannel: 'beta' }, current: { launcherUpdateChannel: 'stable' } });
  });

  await t.test('requireProfile', () => {
    const { app } = start();
    assert.throws(() => app.requireProfile(), { message: 'Профиль недоступен — войдите заново или обновите список' });
    app.state.profile = { id: 'p' };
    assert.equal(app.requireProfile(), app.state.profile);
  });
});

test('isAuthenticationError', () => {
  const rows = [
    [{ code: 'AUTH_REQUIRED' }, true],
    [{ code: 'ACCOUNT_DISABLED' }, true],
    [{ code: 'SESSION_CORRUPT' }, false],
    [{ status: 401 }, false],
    [null, false],
    [undefined, false],
    ['AUTH_REQUIRED', false],
  ];
  for (const [error, expected] of rows) assert.equal(isAuthenticationError(error), expected, JSON.stringify(error));
});

test('the context menu is suppressed everywhere, inputs included', () => {
  const { document } = start();
  for (const target of [document.getElementById('play'), document.querySelector('input'), document.querySelector('textarea')]) {
    const event = new FakeEvent('contextmenu');
    target.dispatchEvent(event);
    assert.equal(event.defaultPrevented, true);
  }
});

test('teardown on pagehide', async (t) => {
  await t.test('not persisted: closed in order', () => {
    const { log, window } = start({ shell: fakeShell() });
    const mark = log.length;
    window.dispatchEvent(new FakeEvent('pagehide', { persisted: false }));
    assert.deepEqual(
      log.slice(mark).map((e) => `${e[0]}.${e[1]}`),
      [
        'eventStream.close',
        'launcherUpdate.close',
        'uiRelease.close',
        'dataLoader.close',
        'launch.close',
        'profilePicker.close',
        'playersModal.close',
        'settings.close',
        'session.close',
        'skinPanel.close',
        'modalManager.close',
        'windowControls.close',
      ],
    );
  });
  await t.test('persisted: nothing closed', () => {
    const { log, window } = start({ shell: fakeShell() });
    const mark = log.length;
    window.dispatchEvent(new FakeEvent('pagehide', { persisted: true }));
    assert.deepEqual(log.slice(mark), []);
  });
  await t.test('a close that throws does not stop the rest', () => {
    const warnings = [];
    const { log, window } = start({
      warnings,
      overrides: {
        uiRelease: {
          close() {
            throw new Error('boom');
          },
        },
      },
    });
    const mark = log.length;
    window.dispatchEvent(new FakeEvent('pagehide', { persisted: false }));
    assert.equal(log.slice(mark).at(-1).join('.'), 'windowControls.close');
    assert.equal(warnings[0][0], 'UI cleanup failed:');
  });
});

test('a failed ready() logs "UI initialization failed:" with the error text', async () => {
  const warnings = [];
  const { log } = start({
    warnings,
    overrides: { uiRelease: { ready: () => Promise.reject(new Error('нет связи')) } },
  });
  await settle();
  assert.deepEqual(warnings, [['UI initialization failed:', 'нет связи']]);
  assert.ok(log.some((e) => e[0] === 'session' && e[1] === 'bootstrap'));
});

// The real modules on the page, with fake timers, event source and canvases;
// `request` answers the session, the data loader and the skin panel.
async function startReal({ request } = {}) {
  const { createEventStreamClient } = await import('../../../web/src/frame/event-stream.js');
  const { createUiReleaseController } = await import('../../../web/src/frame/ui-release.js');
  const { FakeClock } = await import('../fake-clock.mjs');
  const clock = new FakeClock();
  const sources = [];
  class Source {
    constructor(url) {
      sources.push(url);
    }
    addEventListener() {}
    removeEventListener() {}
    close() {}
  }
  const requests = [];
  const options = {};
  const factories = {};
  for (const [name, factory] of Object.entries(DEFAULT_FACTORIES)) {
    factories[name] = (arg) => {
      options[name] = arg;
      return factory(request && (name === 'dataLoader' || name === 'skinPanel') ? { ...arg, request } : arg);
    };
  }
  // The fake DOM has no 2D context: the figure draws on a small fake canvas.
  const { FakeCanvas, fakeDocument, fakeFrames } = await import('../fake-canvas.mjs');
  const { SkinRenderer } = await import('../../../web/src/skins/skin-renderer.js');
  factories.skinRenderer = (canvas) => {
    options.skinRenderer = canvas;
    const frames = fakeFrames();
    return new SkinRenderer(new FakeCanvas(240, 320), { document: fakeDocument, ...frames });
  };
  factories.eventStream = (arg) => {
    options.eventStream = arg;
    return createEventStreamClient({ ...arg, EventSource: Source, ...clock.timers });
  };
  factories.uiRelease = (arg) =>
    createUiReleaseController({
      ...arg,
      request: async (url, init) => {
        requests.push([url, init?.body]);
        return url === '/api/launcher-runtime' ? { uiReleaseId: 'r1' } : {};
      },
      ...clock.timers,
    });
  const document = loadHtml(PAGE);
  // The badge head is painted from the figure's texture: give it a 2D context too.
  const head = new FakeCanvas(32, 32);
  document.getElementById('accountSkin').getContext = () => head.getContext('2d');
  const window = new FakeDocument();
  window.MutationObserver = class {
    observe() {}
    disconnect() {}
  };
  const warnings = [];
  const app = startApp({
    factories,
    document,
    window,
    shell: fakeShell(),
    console: { warn: (...a) => warnings.push(a) },
    ...(request ? { request } : {}),
  });
  return { app, options, requests, sources, clock, document, window, warnings };
}

test('the real modules start together and every wired callback answers', async () => {
  const { app, options, requests, sources, clock, window, warnings } = await startReal();
  await app.ready;
  assert.deepEqual(requests, [
    ['/api/launcher-runtime', undefined],
    ['/api/ui/ready', '{"releaseId":"r1"}'],
  ]);
  assert.deepEqual(sources, ['/api/events']);
  for (const [name, given] of Object.entries(options)) {
    if (!given || typeof given !== 'object' || name === 'skinRenderer') continue;
    for (const [key, value] of Object.entries(given)) {
      if (typeof value !== 'function' || key === '$' || key === 'requireProfile' || key === 'MutationObserver') continue;
      await Promise.resolve(value({})).catch(() => {});
    }
  }
  window.dispatchEvent(new FakeEvent('pagehide', { persisted: false }));
  assert.deepEqual(warnings, []);
  assert.deepEqual(clock.pending(), []);
});

test('the build picker reads "loading" only while a build list is on its way', async (t) => {
  const { LocalApiError } = await import('../../../web/src/frame/local-api.js');
  const { settle } = await import('../fake-clock.mjs');
  const VANILLA = { id: 'vanilla', name: 'Ванильная 1.20.1', status: { ready: 1, total: 1 }, runtime: { installed: true, ready: true } };
  const mustChange = { remote: true, user: { username: 'alex', playerName: 'Alex', passwordChangeRequired: true } };
  const down = () => new LocalApiError('Сервис недоступен', { status: 503 });
  // [name, answers by "METHOD /path" (a function gets the call's number), what the user does, list asked for, label, status]
  const cases = [
    ['the session request fails', { 'GET /api/session': down }, null, false, 'Нет доступных сборок', 'Не удалось подключиться'],
    [
      'the session is unreadable',
      { 'GET /api/session': () => new LocalApiError('Сессия повреждена', { status: 500, code: 'SESSION_CORRUPT' }) },
      null,
      false,
      'Нет доступных сборок',
      'Не удалось прочитать сессию',
    ],
    [
      'the password is saved but the session cannot be read again',
      { 'GET /api/session': (n) => (n === 1 ? mustChange : down()), 'POST /api/account/password': () => ({}) },
      async ({ document }) => {
        const form = document.getElementById('passwordChangeForm');
        for (const name of ['password', 'confirmation']) {
          Object.defineProperty(form.querySelector(`[name="${name}"]`), 'value', { value: 'correct horse 1', writable: true });
        }
        form.dispatchEvent(new FakeEvent('submit'));
      },
      false,
      'Нет доступных сборок',
      'Пароль сохранён',
    ],
    ['the build list cannot be loaded', { 'GET /api/profiles': down }, null, true, 'Нет доступных сборок', 'Не удалось загрузить сборку'],
    ['the build list is empty', { 'GET /api/profiles': () => [] }, null, true, 'Нет доступных сборок', 'Сборка ещё не опубликована'],
    ['the build list arrives', {}, null, true, 'Ванильная 1.20.1', null],
  ];
  for (const [name, routes, act, listAsked, label, status] of cases) {
    await t.test(name, async () => {
      const answers = {
        'GET /api/session': () => ({ remote: false, user: null }),
        'GET /api/settings/global': () => ({}),
        'GET /api/settings': () => ({ playerName: 'Steve', profileId: 'vanilla' }),
        'GET /api/profiles': () => [VANILLA],
        'GET /api/content': () => ({ news: [], servers: [] }),
        ...routes,
      };
      const counts = {};
      // The first session reply and the build list wait until they are let
      // go, so the label can be read while each is on its way.
      const gate = () => {
        let open;
        const promise = new Promise((resolve) => {
          open = resolve;
        });
        return { promise, open };
      };
      const gates = { 'GET /api/session': gate(), 'GET /api/profiles': gate() };
      const request = async (url, init = {}) => {
        const key = `${init.method ?? 'GET'} ${url.split('?')[0]}`;
        counts[key] = (counts[key] ?? 0) + 1;
        await gates[key]?.promise;
        const answer = answers[key]?.(counts[key]) ?? {};
        if (answer instanceof Error) throw answer;
        return answer;
      };
      const { app, document, window } = await startReal({ request });
      const $ = (selector) => document.querySelector(selector);
      // The fake select has no option list of its own: the page's options are its children.
      const select = $('#gameProfile');
      let chosen = '';
      Object.defineProperties(select, {
        options: { get: () => select.children.map((o) => ({ value: o.getAttribute('value') ?? '', text: o.textContent })) },
        value: { get: () => chosen, set: (value) => (chosen = String(value)) },
      });
      await settle();
      assert.equal($('#profileLabel').textContent, 'Загружаем сборки…', 'while the session is asked for');
      gates['GET /api/session'].open();
      await settle();
      if (act) {
        await act({ document });
        await settle();
      }
      if (listAsked) {
        assert.equal($('#profileLabel').textContent, 'Загружаем сборки…', 'while the list is on its way');
      }
      gates['GET /api/profiles'].open();
      await app.bootstrap;
      await settle();
      assert.equal(Boolean(counts['GET /api/profiles']), listAsked, 'a build list was asked for');
      assert.equal($('#profileLabel').textContent, label);
      if (status) assert.equal($('#status').textContent, status);
      window.dispatchEvent(new FakeEvent('pagehide', { persisted: false }));
    });
  }
});
