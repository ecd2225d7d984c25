import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeEvent, loadHtml } from '../fake-dom.mjs';
import { FakeClock, settle } from '../fake-clock.mjs';
import { createEventStreamClient } from '../../../web/src/frame/event-stream.js';
import { LocalApiError } from '../../../web/src/frame/local-api.js';

const PAGE = new URL('../../../web/index.html', import.meta.url);
const CONNECTION_LOST = 'Не удалось обновить состояние лаунчера. Проверьте соединение и повторите попытку.';

class FakeEventSource {
  static instances = [];
  constructor(url) {
    this.url = url;
    this.listeners = new Map();
    this.closed = false;
    FakeEventSource.instances.push(this);
  }
  addEventListener(type, handler) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), handler]);
  }
  removeEventListener(type, handler) {
    this.listeners.set(
      type,
      (this.listeners.get(type) ?? []).filter((h) => h !== handler),
    );
  }
  fire(type, init = {}) {
    for (const handler of this.listeners.get(type) ?? []) handler({ type, ...init });
  }
  open() {
    this.fire('open');
  }
  error() {
    this.fire('error');
  }
  send(data) {
    this.fire('message', { data: typeof data === 'string' ? data : JSON.stringify(data) });
  }
  close() {
    this.closed = true;
  }
}

function setup({ state: stateFields = {}, verdict = () => ({ accepted: true }), load, loadContent } = {}) {
  FakeEventSource.instances = [];
  const document = loadHtml(PAGE);
  document.hidden = false;
  const clock = new FakeClock();
  const state = { authenticated: true, sessionGeneration: 1, remoteMode: true, profile: { id: 'p1' }, ...stateFields };
  const log = [];
  const record = (name) => (...args) => {
    log.push([name, ...args]);
  };
  const calls = { load: 0, loadContent: 0 };
  const client = createEventStreamClient({
    $: (selector) => document.querySelector(selector),
    state,
    applyEvent: (s, event) => verdict(event),
    renderAccess: record('renderAccess'),
    renderGameFailure: record('renderGameFailure'),
    renderDetail: record('renderDetail'),
    renderProgress: (event) => log.push(['renderProgress', event.n]),
    renderGameState: record('renderGameState'),
    activityText: (event) => `activity ${event.type}`,
    load: async (options) => {
      calls.load += 1;
      log.push(['load', options]);
      if (load) return load(options);
    },
    loadContent: async (options) => {
      calls.loadContent += 1;
      log.push(['loadContent', options]);
      if (loadContent) return loadContent(options);
    },
    showLogin: record('showLogin'),
    onUiUpdate: (event) => log.push(['onUiUpdate', event.phase]),
    EventSource: FakeEventSource,
    document,
    ...clock.timers,
  });
  const source = FakeEventSource.instances[0];
  const drawn = (name) => log.filter((entry) => entry[0] === name);
  const setHidden = (hidden) => {
    document.hidden = hidden;
    document.dispatchEvent(new FakeEvent('visibilitychange'));
  };
  return { client, source, clock, state, log, calls, document, drawn, setHidden };
}

const progress = (n, extra = {}) => ({ type: 'repair-progress', phase: 'checking', profileId: 'p1', n, ...extra });

test('opens one source on the events route and closes it with the client', () => {
  const { client, source } = setup();
  assert.equal(FakeEventSource.instances.length, 1);
  assert.equal(source.url, '/api/events');
  client.close();
  assert.equal(source.closed, true);
});

test('progress drawing', async (t) => {
  await t.test('ten events within 50 ms give one draw, of the tenth', async () => {
    const { source, clock, drawn } = setup();
    source.open();
    for (let n = 1; n <= 10; n += 1) {
      source.send(progress(n));
      await clock.advance(4);
    }
    await clock.advance(50);
    assert.deepEqual(drawn('renderProgress'), [['renderProgress', 10]]);
  });
  await t.test('a terminal event 10 ms after progress cancels its draw', async () => {
    const { source, clock, drawn, document } = setup();
    source.open();
    source.send(progress(1));
    await clock.advance(10);
    source.send({ type: 'repair-complete', profileId: 'p1' });
    await clock.advance(100);
    assert.deepEqual(drawn('renderProgress'), []);
    assert.equal(document.querySelector('#eventText').textContent, 'activity repair-complete');
  });
  await t.test('nothing is drawn while hidden; on becoming visible the terminal and the newest progress are', async () => {
    const { source, clock, drawn, setHidden, log, document } = setup({
      verdict: (event) => ({ accepted: true, installationPhase: event.type.endsWith('-error') ? 'error' : undefined }),
    });
    source.open();
    setHidden(true);
    source.send({ type: 'repair-error', profileId: 'p1', message: 'сбой' });
    source.send(progress(1));
    source.send(progress(2));
    await clock.advance(200);
    assert.deepEqual(drawn('renderProgress'), []);
    assert.deepEqual(drawn('renderDetail'), []);
    assert.equal(document.querySelector('#eventText').textContent, '');
    setHidden(false);
    assert.equal(document.querySelector('#eventText').textContent, 'activity repair-error');
    assert.deepEqual(drawn('renderDetail'), [['renderDetail', 'сбой']]);
    assert.deepEqual(drawn('renderProgress'), [['renderProgress', 2]]);
    const order = log.map((entry) => entry[0]).filter((name) => name.startsWith('render'));
    assert.deepEqual(order, ['renderDetail', 'renderProgress']);
  });
  await t.test('progress while signed out is never drawn, also after signing in', async () => {
    const { source, clock, drawn, state, setHidden } = setup({ state: { authenticated: false } });
    source.open();
    source.send(progress(1));
    await clock.advance(100);
    state.authenticated = true;
    setHidden(false);
    await clock.advance(100);
    assert.deepEqual(drawn('renderProgress'), []);
  });
  await t.test('progress of an earlier session or another build is not drawn', async () => {
    const { source, clock, drawn, state } = setup();
    source.open();
    source.send(progress(1));
    state.sessionGeneration = 2;
    await clock.advance(60);
    source.send(progress(2, { profileId: 'other' }));
    await clock.advance(60);
    source.send(progress(3, { profileId: undefined }));
    await clock.advance(60);
    assert.deepEqual(drawn('renderProgress'), [['renderProgress', 3]]);
  });
  await t.test('an event the state does not accept is dropped', async () => {
    const { source, clock, drawn, document } = setup({ verdict: () => ({ accepted: false }) });
    source.send(progress(1));
    source.send({ type: 'game-ready' });
    await clock.advance(100);
    assert.deepEqual(drawn('renderProgress'), []);
    assert.equal(document.querySelector('#eventText').textContent, '');
  });
});

test('terminal verdicts', async () => {
  const { source, clock, drawn, document, calls } = setup({
    verdict: (event) =>
      ({
        'repair-start': { accepted: true, installationPhase: 'start' },
        'game-exit': { accepted: true, gameChanged: true, refreshProfiles: true },
      })[event.type],
  });
  source.open();
  document.querySelector('#gameFailureActions').classList.remove('hidden');
  source.send({ type: 'repair-start', profileId: 'p1' });
  source.send({ type: 'game-exit', profileId: 'p1', code: 1 });
  await clock.advance(10);
  assert.deepEqual(drawn('renderAccess'), [['renderAccess']]);
  assert.equal(drawn('renderGameState').length, 1);
  assert.ok(document.querySelector('#gameFailureActions').classList.contains('hidden'));
  assert.equal(calls.load, 1);
  assert.deepEqual(drawn('renderGameFailure'), [['renderGameFailure']]);
});

test('ui-update-progress passes while signed out or hidden, without the state', async () => {
  const seen = [];
  const { source, drawn, setHidden } = setup({
    state: { authenticated: false },
    verdict: (event) => {
      seen.push(event.type);
      return { accepted: true };
    },
  });
  source.send({ type: 'ui-update-progress', phase: 'checking' });
  setHidden(true);
  source.send({ type: 'ui-update-progress', phase: 'ready' });
  assert.deepEqual(drawn('onUiUpdate'), [
    ['onUiUpdate', 'checking'],
    ['onUiUpdate', 'ready'],
  ]);
  assert.deepEqual(seen, []);
});

test('stream open and reconnection', async (t) => {
  await t.test('the first open reloads nothing; the second reloads profiles and content', async () => {
    const { source, clock, calls, log } = setup();
    source.open();
    await clock.advance(1);
    assert.deepEqual(calls, { load: 0, loadContent: 0 });
    source.error();
    await clock.advance(1);
    const before = { ...calls };
    const mark = log.length;
    source.open();
    await clock.advance(1);
    assert.equal(calls.load - before.load, 1);
    assert.equal(calls.loadContent - before.loadContent, 1);
    assert.deepEqual(
      log.slice(mark).filter((entry) => entry[0].startsWith('load')),
      [
        ['load', { fresh: true }],
        ['loadContent', { fresh: true }],
      ],
    );
  });
  await t.test('in local mode the content refresh does nothing; the state refresh still runs', async () => {
    const { source, clock, calls } = setup({ state: { remoteMode: false } });
    source.open();
    await clock.advance(15000);
    assert.equal(calls.loadContent, 0);
    source.error();
    await clock.advance(1);
    assert.deepEqual(calls, { load: 1, loadContent: 1 });
    await clock.advance(5000);
    assert.deepEqual(calls, { load: 2, loadContent: 2 });
  });
  await t.test('in remote mode the content refresh runs every 15 s, not fresh', async () => {
    const { source, clock, log } = setup();
    source.open();
    await clock.advance(30000);
    assert.deepEqual(
      log.filter((e) => e[0] === 'loadContent'),
      [
        ['loadContent', {}],
        ['loadContent', {}],
      ],
    );
  });
});

test('a rejected message starts one state refresh whose failure shows the connection text', async (t) => {
  const rows = [
    ['not JSON', '{oops'],
    ['a list', [{ type: 'x' }]],
    ['an empty type', { type: '' }],
    ['completed −1', { type: 'x', completed: -1 }],
    ['a null profileId', { type: 'x', profileId: null }],
    ['apiVersion 2', { type: 'x', apiVersion: 2 }],
  ];
  for (const [name, data] of rows) {
    await t.test(name, async () => {
      let release;
      const held = new Promise((resolve, reject) => {
        release = () => reject(new LocalApiError('нет связи', { code: 'LOCAL_CONNECTION_FAILED' }));
      });
      const { source, clock, calls, document, drawn } = setup({ load: () => held });
      source.open();
      source.send(data);
      source.send(data);
      await clock.advance(1);
      assert.equal(calls.load, 1, 'single flight');
      release();
      await clock.advance(1);
      assert.equal(document.querySelector('#connectionMessage').textContent, CONNECTION_LOST);
      assert.equal(document.querySelector('#connectionNotice').classList.contains('hidden'), false);
      assert.deepEqual(drawn('renderProgress'), []);
      // Disconnected: the 5 s refresh keeps running until the stream opens again.
      await clock.advance(5000);
      assert.equal(calls.load, 2);
      source.open();
      assert.equal(document.querySelector('#connectionNotice').classList.contains('hidden'), true);
    });
  }
});

test('an authentication failure of the state refresh goes to the sign-in screen', async () => {
  const { source, clock, drawn, document } = setup({
    load: () => Promise.reject(new LocalApiError('Сессия истекла', { code: 'AUTH_REQUIRED', status: 401 })),
  });
  source.error();
  await clock.advance(1);
  assert.deepEqual(drawn('showLogin'), [['showLogin', 'Сессия истекла']]);
  assert.equal(document.querySelector('#connectionNotice').classList.contains('hidden'), true);
});

test('the refresh button joins the refresh and is disabled while it runs', async () => {
  let release;
  const { document, clock, calls } = setup({
    load: () =>
      new Promise((resolve) => {
        release = resolve;
      }),
  });
  const button = document.querySelector('#refreshState');
  button.dispatchEvent(new FakeEvent('click'));
  button.dispatchEvent(new FakeEvent('click'));
  await settle();
  assert.equal(calls.load, 1);
  assert.equal(button.disabled, true);
  release();
  await clock.advance(1);
  assert.equal(button.disabled, false);
  assert.equal(calls.loadContent, 1);
});

test('after close nothing is handled and the intervals stop', async () => {
  const { client, source, clock, calls, log } = setup();
  client.close();
  source.send(progress(1));
  source.error();
  await clock.advance(60000);
  assert.deepEqual(calls, { load: 0, loadContent: 0 });
  assert.deepEqual(log, []);
  assert.deepEqual(clock.pending(), []);
});

test('event kinds: terminal by suffix, progress by phase or launch stage, the rest neither', async (t) => {
  const { isProgressEvent, isTerminalEvent } = await import('../../../web/src/frame/event-stream.js');
  // [type, extra fields, kind]
  const rows = [
    ['repair-start', {}, 'terminal'],
    ['runtime-complete', {}, 'terminal'],
    ['clean-install-error', {}, 'terminal'],
    ['game-exit', { code: 1 }, 'terminal'],
    ['game-ready', {}, 'terminal'],
    ['audit-error', {}, 'terminal'],
    ['game-start', { phase: 'java' }, 'terminal'],
    ['game-launch-progress', { message: 'Загружаем моды' }, 'progress'],
    ['repair-progress', { phase: 'checking' }, 'progress'],
    ['future-thing', { phase: 'checking' }, 'progress'],
    ['repair-progress', {}, 'neither'],
    ['clean-install-progress', {}, 'neither'],
    ['future-thing', {}, 'neither'],
    ['game-started-late', {}, 'neither'],
  ];
  for (const [type, extra, kind] of rows) {
    const event = { type, profileId: 'p1', ...extra };
    const name = `${type}${extra.phase ? ` (phase ${extra.phase})` : ''}: ${kind}`;
    await t.test(name, async () => {
      assert.equal(isTerminalEvent(event), kind === 'terminal', 'terminal');
      assert.equal(isProgressEvent(event), kind === 'progress', 'progress');

      // Pending progress: a terminal event cancels it, anything else leaves it.
      const visible = setup();
      visible.source.open();
      visible.source.send(progress(1));
      await visible.clock.advance(10);
      visible.source.send({ ...event, n: 2 });
      await visible.clock.advance(100);
      const expected = { terminal: [], progress: [['renderProgress', 2]], neither: [['renderProgress', 1]] }[kind];
      assert.deepEqual(visible.drawn('renderProgress'), expected);

      // A held error is replaced only by a terminal event.
      const hidden = setup();
      hidden.source.open();
      hidden.setHidden(true);
      hidden.source.send({ type: 'repair-error', profileId: 'p1', message: 'сбой' });
      hidden.source.send(event);
      hidden.setHidden(false);
      const activity = hidden.document.querySelector('#eventText').textContent;
      if (kind === 'terminal') {
        assert.equal(activity, `activity ${type}`);
      } else {
        assert.equal(activity, 'activity repair-error');
        assert.deepEqual(hidden.drawn('renderDetail'), [['renderDetail', 'сбой']]);
      }
    });
  }
});
