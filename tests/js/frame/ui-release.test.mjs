import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadHtml } from '../fake-dom.mjs';
import { FakeClock, settle } from '../fake-clock.mjs';
import { createUiReleaseController, uiUpdateStatusText } from '../../../web/src/frame/ui-release.js';
import { LocalApiError } from '../../../web/src/frame/local-api.js';

const PAGE = new URL('../../../web/index.html', import.meta.url);
const RUNTIME = { binaryVersion: '0.6.2', uiVersion: 'ui-1', uiReleaseId: 'r1', uiUpdateChannel: 'stable' };

const connectionError = () => new LocalApiError('нет связи', { code: 'LOCAL_CONNECTION_FAILED' });

// Answers requests by path with the scripted replies in turn (the last repeats);
// a reply may be a value, an error to throw, or 'hang' (until aborted).
function setup({ replies = {}, state: fields = {} } = {}) {
  const document = loadHtml(PAGE);
  const clock = new FakeClock();
  const state = { ...fields };
  const requests = [];
  const counts = {};
  const warnings = [];
  const request = (url, init = {}) => {
    requests.push({ url, init, at: clock.now });
    const list = replies[url] ?? [{}];
    const index = Math.min(counts[url] ?? 0, list.length - 1);
    counts[url] = (counts[url] ?? 0) + 1;
    const reply = typeof list[index] === 'function' ? list[index](init) : list[index];
    if (reply === 'hang') {
      return new Promise((resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(connectionError()));
      });
    }
    if (reply instanceof Error) return Promise.reject(reply);
    return Promise.resolve(reply);
  };
  const controller = createUiReleaseController({
    $: (selector) => document.querySelector(selector),
    state,
    request,
    console: { warn: (...args) => warnings.push(args) },
    ...clock.timers,
  });
  const text = (id) => document.getElementById(id).textContent;
  const paths = () => requests.map((r) => r.url);
  return { controller, clock, state, requests, paths, text, document, warnings };
}

test('start sequence', async (t) => {
  await t.test('reports ready with the release id after the runtime request', async () => {
    const { controller, clock, requests, paths, text, state } = setup({ replies: { '/api/launcher-runtime': [RUNTIME] } });
    await controller.ready();
    assert.deepEqual(paths(), ['/api/launcher-runtime', '/api/ui/ready']);
    const report = requests[1].init;
    assert.equal(report.method, 'POST');
    assert.equal(report.body, '{"releaseId":"r1"}');
    assert.deepEqual(report.headers, { 'content-type': 'application/json' });
    assert.equal(text('binaryVersion'), 'Лаунчер 0.6.2');
    assert.equal(text('uiVersion'), 'Интерфейс ui-1');
    assert.equal(state.uiUpdateChannel, 'stable');
    assert.equal(state.launcherUpdateChannel, 'stable');
    assert.equal(controller.ready(), controller.ready(), 'later calls share the settled flight');
    await clock.advance(900000 - 1);
    assert.equal(paths().length, 2, 'no check before the first interval ends');
    await clock.advance(1);
    assert.deepEqual(paths().slice(2), ['/api/ui/check']);
  });

  await t.test('three connection failures, then success: waits of 250, 500 and 1000 ms', async () => {
    const { controller, clock, requests } = setup({
      replies: { '/api/launcher-runtime': [connectionError(), connectionError(), connectionError(), RUNTIME] },
    });
    const done = controller.ready();
    await clock.advance(5000);
    await done;
    assert.deepEqual(
      requests.map((r) => [r.url, r.at]),
      [
        ['/api/launcher-runtime', 0],
        ['/api/launcher-runtime', 250],
        ['/api/launcher-runtime', 750],
        ['/api/launcher-runtime', 1750],
        ['/api/ui/ready', 1750],
      ],
    );
  });

  await t.test('a fourth failure rejects and nothing is reported', async () => {
    const { controller, clock, paths, text } = setup({ replies: { '/api/launcher-runtime': [connectionError()] } });
    const done = controller.ready();
    const outcome = assert.rejects(done, { code: 'LOCAL_CONNECTION_FAILED' });
    await clock.advance(5000);
    await outcome;
    assert.deepEqual(paths(), Array(4).fill('/api/launcher-runtime'));
    assert.equal(text('uiVersion'), 'Интерфейс · загружаем версию…');
  });

  await t.test('a 404 is not retried and nothing is reported', async () => {
    const notFound = new LocalApiError('Не удалось выполнить запрос: ошибка 404.', { status: 404 });
    const { controller, clock, paths } = setup({ replies: { '/api/launcher-runtime': [notFound, RUNTIME] } });
    const outcome = assert.rejects(controller.ready(), { status: 404 });
    await clock.advance(5000);
    await outcome;
    assert.deepEqual(paths(), ['/api/launcher-runtime']);
    assert.deepEqual(clock.pending(), [], 'no periodic check');
  });

  await t.test('a 500 is retried', async () => {
    const failed = new LocalApiError('x', { status: 500 });
    const { controller, clock, paths } = setup({ replies: { '/api/launcher-runtime': [failed, RUNTIME] } });
    const done = controller.ready();
    await clock.advance(300);
    await done;
    assert.deepEqual(paths(), ['/api/launcher-runtime', '/api/launcher-runtime', '/api/ui/ready']);
  });

  await t.test('a hanging request is abandoned at 1500 ms and tried again', async () => {
    const { controller, clock, requests } = setup({ replies: { '/api/launcher-runtime': ['hang', RUNTIME] } });
    const done = controller.ready();
    await clock.advance(1499);
    assert.equal(requests[0].init.signal.aborted, false);
    await clock.advance(1);
    assert.equal(requests[0].init.signal.aborted, true);
    await clock.advance(250);
    await done;
    assert.deepEqual(
      requests.map((r) => [r.url, r.at]),
      [
        ['/api/launcher-runtime', 0],
        ['/api/launcher-runtime', 1750],
        ['/api/ui/ready', 1750],
      ],
    );
  });

  await t.test('close during a retry wait ends ready() without another request', async () => {
    const { controller, clock, paths } = setup({ replies: { '/api/launcher-runtime': [connectionError(), RUNTIME] } });
    const done = controller.ready();
    await clock.advance(100);
    controller.close();
    await done;
    await clock.advance(5000);
    assert.deepEqual(paths(), ['/api/launcher-runtime']);
    assert.deepEqual(clock.pending(), []);
  });

  await t.test('close during an attempt aborts it', async () => {
    const { controller, clock, requests } = setup({ replies: { '/api/launcher-runtime': ['hang'] } });
    const done = controller.ready();
    await clock.advance(10);
    controller.close();
    assert.equal(requests[0].init.signal.aborted, true);
    await done;
    await clock.advance(5000);
    assert.equal(requests.length, 1);
  });

  await t.test('no release id: the report body is empty', async () => {
    const { controller, requests } = setup({ replies: { '/api/launcher-runtime': [{ uiVersion: 'ui-2' }] } });
    await controller.ready();
    assert.equal(requests[1].init.body, '{}');
  });
});

test('versions are shown as text', async (t) => {
  const rows = [
    ['no versions', {}, 'Лаунчер —', 'Интерфейс —'],
    ['an empty uiVersion shows the release id', { uiVersion: '', uiReleaseId: 'abc' }, 'Лаунчер —', 'Интерфейс abc'],
    [
      'markup-looking text stays text',
      { uiVersion: '<img src=x onerror="document.title=\'x\'">' },
      'Лаунчер —',
      'Интерфейс <img src=x onerror="document.title=\'x\'">',
    ],
  ];
  for (const [name, runtime, binary, ui] of rows) {
    await t.test(name, async () => {
      const { controller, text, document } = setup({ replies: { '/api/launcher-runtime': [runtime] } });
      await controller.ready();
      assert.equal(text('binaryVersion'), binary);
      assert.equal(text('uiVersion'), ui);
      assert.equal(document.getElementById('uiVersion').children.length, 0);
    });
  }
});

test('channel adoption', async (t) => {
  const rows = [
    ['no channels give stable', {}, {}, { launcherUpdateChannel: 'stable', uiUpdateChannel: 'stable' }],
    [
      'the alternative names',
      { binaryChannel: 'beta', uiChannel: 'edge' },
      {},
      { launcherUpdateChannel: 'beta', uiUpdateChannel: 'edge' },
    ],
    [
      'the main names win; empty texts count as missing',
      { launcherUpdateChannel: 'beta', binaryChannel: 'x', uiUpdateChannel: '', uiChannel: 'edge' },
      {},
      { launcherUpdateChannel: 'beta', uiUpdateChannel: 'edge' },
    ],
  ];
  for (const [name, runtime, fields, expected] of rows) {
    await t.test(name, async () => {
      const { controller, state } = setup({ replies: { '/api/launcher-runtime': [runtime] }, state: fields });
      await controller.ready();
      assert.deepEqual(
        { launcherUpdateChannel: state.launcherUpdateChannel, uiUpdateChannel: state.uiUpdateChannel },
        expected,
      );
    });
  }
  await t.test('a channel set while the request ran stays', async () => {
    let state;
    const ctx = setup({
      replies: {
        '/api/launcher-runtime': [
          () => {
            state.uiUpdateChannel = 'beta';
            return { launcherUpdateChannel: 'edge', uiUpdateChannel: 'stable' };
          },
        ],
      },
    });
    state = ctx.state;
    await ctx.controller.ready();
    assert.equal(state.uiUpdateChannel, 'beta');
    assert.equal(state.launcherUpdateChannel, 'edge');
  });
});

test('status texts', async (t) => {
  const suffix = ' готов · появится при следующем запуске';
  const rows = [
    [{ phase: 'checking' }, 'Проверяем обновление интерфейса…'],
    [{ phase: 'downloading' }, 'Скачиваем интерфейс…'],
    [{ phase: 'verifying' }, 'Проверяем интерфейс…'],
    [{ phase: 'ready', pendingVersion: 'ui-9' }, `Интерфейс ui-9${suffix}`],
    [{ phase: 'ready' }, 'Интерфейс обновлён'],
    [{ phase: 'staged', pendingVersion: 'ui-9' }, `Интерфейс ui-9${suffix}`],
    [{ phase: 'staged' }, `Интерфейс ${suffix}`],
    [{ phase: 'offline' }, 'Обновление интерфейса недоступно · используем установленный'],
    [{ phase: 'rollback' }, 'Восстановлен предыдущий рабочий интерфейс'],
    [{ phase: 'error' }, 'Не удалось обновить интерфейс · используем установленный'],
    [{ phase: 'current' }, 'Интерфейс обновлён'],
    [{ uiUpdate: { phase: 'ready', pendingVersion: 'ui-7' } }, `Интерфейс ui-7${suffix}`],
    [{ phase: 'staged', uiUpdate: { pendingVersion: 'ui-7' } }, `Интерфейс ui-7${suffix}`],
    [{ phase: 'toString' }, ''],
    [{ phase: 'constructor' }, ''],
    [{ phase: 'unknown' }, ''],
    [{}, ''],
    [null, ''],
  ];
  for (const [status, expected] of rows) {
    await t.test(JSON.stringify(status), () => assert.equal(uiUpdateStatusText(status), expected));
  }
  await t.test('a status of another channel changes nothing; one without a channel is shown', () => {
    const { controller, text } = setup({ state: { uiUpdateChannel: 'stable' } });
    controller.update({ phase: 'checking' });
    assert.equal(text('uiUpdateStatus'), 'Проверяем обновление интерфейса…');
    controller.update({ phase: 'error', channel: 'beta' });
    assert.equal(text('uiUpdateStatus'), 'Проверяем обновление интерфейса…');
    controller.update({ phase: 'current', channel: 'stable' });
    assert.equal(text('uiUpdateStatus'), 'Интерфейс обновлён');
    controller.close();
    controller.update({ phase: 'error' });
    assert.equal(text('uiUpdateStatus'), 'Интерфейс обновлён');
  });
});

test('checks', async (t) => {
  await t.test('two check() calls make one request', async () => {
    const { controller, paths, text } = setup({ replies: { '/api/ui/check': [{ phase: 'current' }] } });
    const first = controller.check();
    assert.equal(controller.check(), first);
    await first;
    assert.deepEqual(paths(), ['/api/ui/check']);
    assert.equal(text('uiUpdateStatus'), 'Интерфейс обновлён');
  });
  await t.test('a failed check shows the error text and warns', async () => {
    const { controller, text, warnings } = setup({ replies: { '/api/ui/check': [connectionError()] } });
    await controller.check();
    assert.equal(text('uiUpdateStatus'), 'Не удалось обновить интерфейс · используем установленный');
    assert.deepEqual(warnings, [['UI update check failed:', 'нет связи']]);
  });
  await t.test('invalidate() aborts the running check and makes exactly one new request', async () => {
    const { controller, requests, text, warnings } = setup({
      replies: { '/api/ui/check': ['hang', { phase: 'current' }] },
    });
    controller.check();
    await settle();
    controller.invalidate();
    await settle();
    assert.equal(requests[0].init.signal.aborted, true);
    assert.equal(requests.length, 2);
    assert.equal(text('uiUpdateStatus'), 'Интерфейс обновлён');
    assert.deepEqual(warnings, []);
  });
  await t.test('a channel change during a check starts a new one at once', async () => {
    let state;
    const ctx = setup({
      state: { uiUpdateChannel: 'stable' },
      replies: {
        '/api/ui/check': [
          () => {
            state.uiUpdateChannel = 'beta';
            return { phase: 'error' };
          },
          { phase: 'current', channel: 'beta' },
        ],
      },
    });
    state = ctx.state;
    await ctx.controller.check();
    await settle();
    assert.equal(ctx.requests.length, 2);
    assert.equal(ctx.text('uiUpdateStatus'), 'Интерфейс обновлён');
  });
});
