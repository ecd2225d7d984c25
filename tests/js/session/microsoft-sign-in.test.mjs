import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeClock, settle } from '../fake-clock.mjs';
import { LocalApiError } from '../../../web/src/frame/local-api.js';
import {
  MICROSOFT_TEXTS as T,
  MicrosoftSignInAttempt,
  popupAddress,
  signInFailureText,
} from '../../../web/src/session/microsoft-sign-in.js';

const CONNECTION = 'Не удалось связаться с лаунчером. Проверьте соединение и повторите попытку.';

// A request that answers through `respond(path, query, call)`: a value, a
// thrown error, or HOLD (stays open until aborted). An abort rejects as the
// real client does, with its connection failure.
const HOLD = Symbol('hold');

function fakeRequest(clock, respond) {
  const calls = [];
  const request = (url, init = {}) => {
    const [path, search = ''] = url.split('?');
    const call = { path, query: Object.fromEntries(new URLSearchParams(search)), at: clock.now, aborted: false };
    calls.push(call);
    return new Promise((resolve, reject) => {
      init.signal?.addEventListener('abort', () => {
        call.aborted = true;
        reject(new LocalApiError(CONNECTION, { code: 'LOCAL_CONNECTION_FAILED' }));
      });
      let answer;
      try {
        answer = respond(path, call.query, call);
      } catch (error) {
        reject(error);
        return;
      }
      if (answer === HOLD) return;
      Promise.resolve(answer).then(resolve, reject);
    });
  };
  return { request, calls };
}

function element() {
  return { textContent: '', disabled: false };
}

// One attempt controller over fakes. `results` answers the polls in turn
// (the last repeats); `start` answers the start request.
function setup({
  start = { url: 'https://login.example/authorize', attemptId: 'a1' },
  results = [{ attemptId: 'a1', intent: 'login', status: 'pending' }],
  respond,
  shell = null,
  popup = { closed: false },
} = {}) {
  const clock = new FakeClock();
  const elements = Object.fromEntries(
    ['#microsoftLogin', '#linkMicrosoft', '#loginError', '#microsoftStatus'].map((id) => [id, element()]),
  );
  const state = { sessionGeneration: 1 };
  const log = [];
  const opened = [];
  let poll = 0;
  const answer =
    respond ??
    ((path) => {
      if (path.endsWith('/start')) return start;
      if (path === '/api/auth/microsoft/result') return results[Math.min(poll++, results.length - 1)];
      if (path === '/api/session') return { remote: true, user: { username: 'alex' } };
      throw new Error(`unexpected ${path}`);
    });
  const { request, calls } = fakeRequest(clock, answer);
  const warnings = [];
  const controller = new MicrosoftSignInAttempt({
    window: {
      open: (...args) => {
        opened.push(args);
        return popup;
      },
    },
    request,
    ...clock.timers,
    $: (selector) => elements[selector] ?? null,
    state,
    shell,
    console: { warn: (...args) => warnings.push(args) },
    currentGeneration: (g) => state.sessionGeneration === g,
    nextGeneration: () => {
      state.sessionGeneration += 1;
      log.push(['nextGeneration', state.sessionGeneration]);
      return state.sessionGeneration;
    },
    refreshMicrosoftSettings: async () => log.push(['refreshMicrosoftSettings']),
    renderAccount: async (session, g) => log.push(['renderAccount', g]),
    enterSession: async (session, g) => log.push(['enterSession', g]),
    handleAuthenticationError: (error) => log.push(['handleAuthenticationError', error.message, error.code]),
  });
  return { clock, elements, state, log, opened, calls, controller, warnings };
}

const resultCalls = (calls) => calls.filter((c) => c.path === '/api/auth/microsoft/result');

test('attempt lifecycle', async (t) => {
  const cases = [
    {
      name: 'start and opening over 10 s fail with the timeout text',
      setup: { respond: (path) => (path.endsWith('/start') ? HOLD : {}) },
      run: async ({ controller, clock }) => {
        controller.start('login');
        await clock.advance(10000);
      },
      message: T.startTimeout,
      check: ({ calls }) => assert.equal(calls[0].aborted, true),
    },
    {
      name: 'the 600000 ms deadline ends the wait',
      run: async ({ controller, clock }) => {
        controller.start('login');
        await clock.advance(599999);
        assert.equal(controller.attempt !== null, true);
        await clock.advance(1001);
      },
      message: T.deadline,
    },
    {
      name: 'a result of another attempt ends it at once',
      setup: { results: [{ attemptId: 'other', intent: 'login', status: 'pending' }] },
      run: async ({ controller, clock }) => {
        controller.start('login');
        await clock.advance(1000);
      },
      message: T.staleAttempt,
      check: ({ calls }) => assert.equal(resultCalls(calls).length, 1),
    },
    {
      name: 'before an id, a result of the other intent counts as pending',
      setup: {
        start: { url: 'https://login.example/authorize' },
        results: [
          { attemptId: 'x', intent: 'link', status: 'success' },
          { attemptId: 'x', intent: 'login', status: 'success' },
        ],
      },
      run: async ({ controller, clock }) => {
        controller.start('login');
        await clock.advance(2000);
      },
      message: '',
      check: ({ calls, log }) => {
        assert.deepEqual(resultCalls(calls)[0].query, {});
        assert.equal(resultCalls(calls).length, 2);
        assert.deepEqual(log.at(-1), ['enterSession', 2]);
      },
    },
    {
      name: 'a popup closed while pending',
      setup: { popup: { closed: true } },
      run: async ({ controller, clock }) => {
        controller.start('login');
        await clock.advance(1000);
      },
      message: T.popupClosed,
    },
    {
      name: 'a blocked popup',
      setup: { popup: null },
      run: async ({ controller }) => {
        controller.start('login');
        await settle();
      },
      message: T.popupBlocked,
      check: ({ calls }) => assert.equal(resultCalls(calls).length, 0),
    },
    {
      name: 'an error result shows its text, an empty one the general text',
      setup: { results: [{ attemptId: 'a1', intent: 'login', status: 'error', error: '' }] },
      run: async ({ controller, clock }) => {
        controller.start('login');
        await clock.advance(1000);
      },
      message: T.failed,
    },
    {
      name: 'a status that is neither pending, error nor success',
      setup: { results: [{ attemptId: 'a1', intent: 'login', status: 'odd' }] },
      run: async ({ controller, clock }) => {
        controller.start('login');
        await clock.advance(1000);
      },
      message: T.unreadable,
    },
    {
      name: 'cancel ends the attempt without a message',
      run: async ({ controller, clock }) => {
        controller.start('login');
        await clock.advance(1500);
        controller.cancel();
        await clock.advance(700000);
      },
      message: '',
      check: ({ calls }) => assert.equal(resultCalls(calls).length, 1),
    },
    {
      name: 'a generation change ends the attempt without a message',
      run: async ({ controller, clock, state }) => {
        controller.start('login');
        await clock.advance(1500);
        state.sessionGeneration += 1;
        await clock.advance(700000);
      },
      message: '',
      check: ({ calls, controller }) => {
        assert.equal(resultCalls(calls).length, 1);
        assert.equal(controller.attempt, null);
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const context = setup(c.setup);
      await c.run(context);
      assert.equal(context.elements['#loginError'].textContent, c.message);
      assert.equal(context.elements['#microsoftLogin'].disabled, false, 'the button works again');
      assert.equal(context.controller.attempt, null);
      assert.deepEqual(context.clock.pending(), []);
      c.check?.(context);
    });
  }
});

test('polls start 1000 ms after each reply and are aborted after 10 s', async () => {
  let poll = 0;
  const context = setup({
    respond: (path, query, call) => {
      if (path.endsWith('/start')) return { url: 'https://login.example/a', attemptId: 'a1' };
      poll += 1;
      if (poll === 1) {
        // A slow reply: 3 s.
        return new Promise((resolve) =>
          context.clock.setTimeout(() => resolve({ attemptId: 'a1', intent: 'login', status: 'pending' }), 3000),
        );
      }
      if (poll === 2) return { attemptId: 'a1', intent: 'login', status: 'pending' };
      return HOLD;
    },
  });
  const { clock, controller, calls, elements } = context;
  controller.start('login');
  await clock.advance(1000 + 3000 + 1000 + 1000 + 9999);
  assert.deepEqual(
    resultCalls(calls).map((c) => c.at),
    [1000, 5000, 6000],
  );
  assert.equal(elements['#loginError'].textContent, '');
  await clock.advance(1);
  assert.equal(resultCalls(calls)[2].aborted, true);
  assert.equal(elements['#loginError'].textContent, CONNECTION);
  assert.equal(controller.attempt, null);
});

test('a second start ends the first and aborts its request', async () => {
  let starts = 0;
  const context = setup({
    respond: (path) => {
      if (path.endsWith('/start')) return ++starts === 1 ? HOLD : { url: 'https://login.example/b', attemptId: 'a2' };
      return { attemptId: 'a2', intent: 'login', status: 'pending' };
    },
  });
  const { controller, calls, clock, elements, state } = context;
  controller.start('login');
  await settle();
  controller.start('login');
  await clock.advance(1000);
  assert.equal(calls[0].aborted, true);
  assert.equal(state.sessionGeneration, 3);
  assert.equal(elements['#loginError'].textContent, '');
  assert.equal(controller.attempt.attemptId, 'a2');
  assert.equal(elements['#microsoftLogin'].disabled, true);
  controller.close();
  assert.equal(elements['#microsoftLogin'].disabled, false);
  assert.deepEqual(clock.pending(), []);
});

test('link: success refreshes the section and the badge; a lost session goes to the sign-in screen', async (t) => {
  await t.test('success', async () => {
    const { controller, clock, log, elements, state } = setup({
      results: [
        { attemptId: 'a1', intent: 'link', status: 'pending' },
        { attemptId: 'a1', intent: 'link', status: 'success' },
      ],
    });
    controller.start('link');
    await settle();
    assert.equal(elements['#microsoftStatus'].textContent, T.finishInWindow);
    assert.equal(elements['#linkMicrosoft'].disabled, true);
    await clock.advance(2000);
    assert.deepEqual(log, [['refreshMicrosoftSettings'], ['renderAccount', 1]]);
    assert.equal(state.sessionGeneration, 1);
    assert.equal(elements['#linkMicrosoft'].disabled, false);
  });
  await t.test('AUTH_REQUIRED', async () => {
    const { controller, clock, log } = setup({
      results: [{ attemptId: 'a1', intent: 'link', status: 'error', error: 'Сессия истекла', code: 'AUTH_REQUIRED' }],
    });
    controller.start('link');
    await clock.advance(1000);
    assert.deepEqual(log, [['handleAuthenticationError', 'Сессия истекла', 'AUTH_REQUIRED']]);
    assert.equal(controller.attempt, null);
  });
});

test('the text of a failed start or opening', async (t) => {
  const cases = [
    { name: 'a plain native string', error: 'untrusted Microsoft login URL', text: T.failed, warned: true },
    { name: 'an Error with a message', error: new Error('нет ответа'), text: 'нет ответа', warned: false },
    {
      name: 'a LocalApiError',
      error: new LocalApiError('Сервис недоступен', { status: 503 }),
      text: 'Сервис недоступен',
      warned: false,
    },
    { name: 'undefined', error: undefined, text: T.failed, warned: false },
    { name: 'an Error without a message', error: new Error(''), text: T.failed, warned: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const warnings = [];
      assert.equal(signInFailureText(c.error, { warn: (...a) => warnings.push(a) }), c.text);
      assert.equal(warnings.length, c.warned ? 1 : 0);
      // The same through a desktop attempt whose opener rejects.
      const shellCalls = [];
      const context = setup({
        shell: {
          invoke: (command, args) => {
            shellCalls.push([command, args]);
            return Promise.reject(c.error);
          },
        },
      });
      context.controller.start('login');
      await settle();
      assert.deepEqual(shellCalls, [['open_microsoft_login', { url: 'https://login.example/authorize' }]]);
      assert.deepEqual(context.opened, []);
      assert.equal(context.elements['#loginError'].textContent, c.text);
      assert.equal(context.elements['#microsoftLogin'].disabled, false);
      assert.equal(context.warnings.length, c.warned ? 1 : 0);
    });
  }
});

test('the popup opens https addresses only', async (t) => {
  const cases = [
    { url: 'https://login.example/authorize?x=1', opens: true },
    { url: 'http://login.example/authorize', opens: false },
    { url: 'javascript:alert(1)', opens: false },
    { url: 'data:text/html,<b>x</b>', opens: false },
    { url: 'not an address', opens: false },
    { url: undefined, opens: false },
  ];
  for (const c of cases) {
    await t.test(String(c.url), async () => {
      assert.equal(popupAddress(c.url) !== null, c.opens);
      const context = setup({ start: { url: c.url, attemptId: 'a1' } });
      context.controller.start('login');
      await settle();
      if (c.opens) {
        assert.deepEqual(context.opened, [[c.url, 'myrelbrook-microsoft-login', 'popup,width=620,height=760']]);
        assert.equal(context.elements['#loginError'].textContent, '');
      } else {
        assert.deepEqual(context.opened, []);
        assert.equal(context.elements['#loginError'].textContent, T.failed);
        assert.equal(context.elements['#microsoftLogin'].disabled, false);
      }
      context.controller.close();
    });
  }
});
