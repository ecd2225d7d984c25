import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ROUTES,
  LocalApiError,
  createCommand,
  createRequest,
  routeUrl,
  validateEvent,
} from '../../../web/src/frame/local-api.js';

const UNKNOWN = 'Не удалось определить действие лаунчера.';
const BAD_PARAMETERS = 'Не удалось определить параметры действия лаунчера.';
const CONNECTION = 'Не удалось связаться с лаунчером. Проверьте соединение и повторите попытку.';
const INCOMPATIBLE = 'Версии лаунчера и интерфейса несовместимы. Перезапустите лаунчер.';
const INVALID = 'Лаунчер вернул некорректный ответ. Повторите попытку.';

function recorder() {
  const calls = [];
  const fetcher = (...args) => {
    calls.push(args);
    return Promise.resolve('reply');
  };
  return { calls, command: createCommand(fetcher) };
}

test('the route table is frozen, records included', () => {
  assert.ok(Object.isFrozen(ROUTES));
  assert.ok(Object.values(ROUTES).every(Object.isFrozen));
  assert.equal(ROUTES.profileLaunch.status, 202);
  assert.equal(ROUTES.health.status, 200);
});

test('routeUrl', async (t) => {
  const rows = [
    ['a plain route', 'content', undefined, '/api/content'],
    ['"/" and a blank are encoded', 'profileRepair', { profileId: 'a/b c' }, '/api/profiles/a%2Fb%20c/repair'],
    ['a parameter followed by a dot', 'playerSkinImage', { sha256: 'ab12' }, '/api/player-skins/ab12.png'],
    [
      'several parameters',
      'updaterMetadata',
      { channel: 'stable', target: 'linux', arch: 'x86_64', version: '1.0' },
      '/api/updater/stable/linux/x86_64/1.0',
    ],
  ];
  for (const [name, key, parameters, expected] of rows) {
    await t.test(name, () => assert.equal(routeUrl(key, parameters), expected));
  }
  const failures = [
    ['an inherited key', 'toString', undefined, UNKNOWN],
    ['a missing key', 'nothing', undefined, UNKNOWN],
    ['missing parameters', 'profileLaunch', undefined, BAD_PARAMETERS],
    ['an empty parameter', 'profileLaunch', { profileId: '' }, BAD_PARAMETERS],
    ['a number parameter', 'profileLaunch', { profileId: 7 }, BAD_PARAMETERS],
    ['an inherited parameter', 'profileLaunch', Object.create({ profileId: 'x' }), BAD_PARAMETERS],
  ];
  for (const [name, key, parameters, message] of failures) {
    await t.test(name, () =>
      assert.throws(() => routeUrl(key, parameters), (error) => {
        assert.ok(error instanceof LocalApiError);
        assert.equal(error.code, 'INVALID_LOCAL_COMMAND');
        assert.equal(error.message, message);
        return true;
      }),
    );
  }
});

test('createCommand', async (t) => {
  await t.test('failures reject before any fetch', async () => {
    const { calls, command } = recorder();
    await assert.rejects(command('toString'), { code: 'INVALID_LOCAL_COMMAND', message: UNKNOWN });
    await assert.rejects(command('profileLaunch', {}), { code: 'INVALID_LOCAL_COMMAND', message: BAD_PARAMETERS });
    await assert.rejects(command('profileLaunch', { parameters: { profileId: '' } }), { message: BAD_PARAMETERS });
    assert.deepEqual(calls, []);
  });
  const rows = [
    ['GET names no method and passes no options', ['profiles'], ['/api/profiles']],
    ['GET with empty options passes no options', ['profiles', {}], ['/api/profiles']],
    ['a caller method is dropped for GET', ['profiles', { method: 'DELETE' }], ['/api/profiles']],
    ['a caller method is dropped for POST', ['logout', { method: 'GET' }], ['/api/auth/logout', { method: 'POST' }]],
    ['logout with empty options: POST, no body, no headers', ['logout', {}], ['/api/auth/logout', { method: 'POST' }]],
    [
      'names joined by "," travel as %2C',
      ['playerSkins', { query: { names: ['Alex', 'Steve'].join(',') } }],
      ['/api/player-skins?names=Alex%2CSteve'],
    ],
    ['an empty query adds nothing', ['microsoftResult', { query: {} }], ['/api/auth/microsoft/result']],
    [
      'fetch options pass through unchanged',
      ['login', { body: '{}', headers: { 'content-type': 'application/json' } }],
      ['/api/auth/login', { body: '{}', headers: { 'content-type': 'application/json' }, method: 'POST' }],
    ],
  ];
  for (const [name, args, expected] of rows) {
    await t.test(name, async () => {
      const { calls, command } = recorder();
      assert.equal(await command(...args), 'reply');
      assert.deepEqual(calls, [expected]);
    });
  }
  await t.test('the signal is passed as given', async () => {
    const { calls, command } = recorder();
    const signal = new AbortController().signal;
    await command('profileRepair', { parameters: { profileId: 'p' }, signal });
    assert.equal(calls[0][1].signal, signal);
    assert.equal(calls[0][1].method, 'POST');
  });
});

function reply(body, { status = 200, version = '1', contentType = 'application/json' } = {}) {
  const headers = new Headers({ 'content-type': contentType });
  if (version !== null) headers.set('x-myrelbrook-api-version', version);
  return new Response(body, { status, headers });
}

test('request', async (t) => {
  await t.test('sends the version header, replacing the caller value, and keeps other options', async () => {
    let seen;
    const request = createRequest({
      fetch: async (url, init) => {
        seen = { url, init };
        return reply('{"ok":true}');
      },
    });
    const signal = new AbortController().signal;
    const result = await request('/api/x', {
      method: 'POST',
      body: 'b',
      signal,
      headers: { 'x-myrelbrook-api-version': '9', 'content-type': 'application/json' },
    });
    assert.deepEqual(result, { ok: true });
    assert.equal(seen.url, '/api/x');
    assert.equal(seen.init.method, 'POST');
    assert.equal(seen.init.body, 'b');
    assert.equal(seen.init.signal, signal);
    assert.equal(seen.init.headers.get('x-myrelbrook-api-version'), '1');
    assert.equal(seen.init.headers.get('content-type'), 'application/json');
    assert.equal(seen.init.credentials, undefined);
  });

  const resolved = [
    ['JSON null', () => reply('null'), null],
    ['a reply without the version header', () => reply('[1,2]', { version: null }), [1, 2]],
    ['a 202 reply', () => reply('{}', { status: 202 }), {}],
    ['a text body', () => reply('"text"'), 'text'],
  ];
  for (const [name, make, expected] of resolved) {
    await t.test(`resolves: ${name}`, async () => {
      const request = createRequest({ fetch: async () => make() });
      assert.deepEqual(await request('/api/x'), expected);
    });
  }

  await t.test('version header "2" with 200 fails and cancels the body', async () => {
    let cancelled = false;
    const body = new ReadableStream({
      cancel() {
        cancelled = true;
      },
    });
    const request = createRequest({ fetch: async () => reply(body, { version: '2' }) });
    await assert.rejects(request('/api/x'), (error) => {
      assert.equal(error.code, 'LOCAL_API_INCOMPATIBLE');
      assert.equal(error.message, INCOMPATIBLE);
      return true;
    });
    assert.equal(cancelled, true);
  });

  const rejected = [
    {
      name: 'a text 500',
      make: () => reply('Internal error', { status: 500, contentType: 'text/plain' }),
      expect: { code: 'INVALID_LOCAL_RESPONSE', message: INVALID, status: 500 },
      cause: SyntaxError,
    },
    {
      name: 'an empty 204',
      make: () => reply(null, { status: 204 }),
      expect: { code: 'INVALID_LOCAL_RESPONSE', message: INVALID, status: 204 },
      cause: SyntaxError,
    },
    {
      name: 'a JSON 500 with error and copied fields',
      make: () =>
        reply(
          JSON.stringify({
            error: 'Сломалось',
            code: 'SESSION_CORRUPT',
            operationId: 'op-1',
            stage: 'assets',
            recovery: 'session',
            file: 'a.json',
            extra: 'x',
          }),
          { status: 500 },
        ),
      expect: {
        message: 'Сломалось',
        status: 500,
        code: 'SESSION_CORRUPT',
        operationId: 'op-1',
        stage: 'assets',
        recovery: 'session',
        file: 'a.json',
      },
      absent: ['extra'],
    },
    {
      name: 'a 404 without error',
      make: () => reply('{"code":"NOPE"}', { status: 404 }),
      expect: { message: 'Не удалось выполнить запрос: ошибка 404.', status: 404, code: 'NOPE' },
      absent: ['operationId', 'stage', 'recovery', 'file'],
    },
    {
      name: 'a 400 whose error is empty',
      make: () => reply('{"error":""}', { status: 400 }),
      expect: { message: 'Не удалось выполнить запрос: ошибка 400.', status: 400 },
      absent: ['code'],
    },
    {
      name: 'a 500 whose body is a list',
      make: () => reply('["error"]', { status: 500 }),
      expect: { message: 'Не удалось выполнить запрос: ошибка 500.', status: 500 },
    },
    {
      name: 'fetch throwing',
      make: () => {
        throw new TypeError('Failed to fetch');
      },
      expect: { code: 'LOCAL_CONNECTION_FAILED', message: CONNECTION },
      absent: ['status'],
      cause: TypeError,
    },
  ];
  for (const row of rejected) {
    await t.test(`rejects: ${row.name}`, async () => {
      const request = createRequest({ fetch: async () => row.make() });
      await assert.rejects(request('/api/x'), (error) => {
        assert.ok(error instanceof LocalApiError);
        for (const [key, value] of Object.entries(row.expect)) assert.equal(error[key], value, key);
        for (const key of row.absent ?? []) assert.equal(key in error, false, key);
        if (row.cause) assert.ok(error.cause instanceof row.cause);
        return true;
      });
    });
  }

  await t.test('an aborted signal rejects as a connection failure', async () => {
    const request = createRequest({
      fetch: (url, init) =>
        new Promise((resolve, reject) => {
          init.signal.addEventListener('abort', () => reject(init.signal.reason));
        }),
    });
    const controller = new AbortController();
    const pending = request('/api/x', { signal: controller.signal });
    controller.abort();
    await assert.rejects(pending, (error) => {
      assert.equal(error.code, 'LOCAL_CONNECTION_FAILED');
      assert.equal(error.cause.name, 'AbortError');
      return true;
    });
  });
});

test('validateEvent', async (t) => {
  const accepted = [
    ['a bare event', { type: 'game-start' }],
    ['apiVersion 1', { type: 'x', apiVersion: 1 }],
    ['null totals', { type: 'repair-progress', phase: 'checking', total: null, totalBytes: null, fileTotalBytes: null }],
    ['zero counts', { type: 'x', completed: 0, bytes: 0, fileBytes: 0, bytesPerSecond: 0, downloaded: 0 }],
    ['a readable date', { type: 'x', at: '2026-11-19T10:00:00Z' }],
    ['unknown keys kept', { type: 'x', message: 'm', code: 3 }],
  ];
  for (const [name, value] of accepted) {
    await t.test(`accepts ${name}`, () => {
      const event = validateEvent(value);
      assert.deepEqual(event, { ...value, apiVersion: 1 });
      assert.notEqual(event, value);
    });
  }
  const invalid = (value) => ['INVALID_LOCAL_RESPONSE', value];
  const rejected = [
    ['null', ...invalid(null)],
    ['a list', ...invalid([{ type: 'x' }])],
    ['a text', ...invalid('game-start')],
    ['apiVersion 2', 'LOCAL_API_INCOMPATIBLE', { type: 'x', apiVersion: 2 }],
    ['apiVersion "1"', 'LOCAL_API_INCOMPATIBLE', { type: 'x', apiVersion: '1' }],
    ['a missing type', ...invalid({})],
    ['an empty type', ...invalid({ type: '' })],
    ['a null profileId', ...invalid({ type: 'x', profileId: null })],
    ['an empty operationId', ...invalid({ type: 'x', operationId: '' })],
    ['a number resultId', ...invalid({ type: 'x', resultId: 5 })],
    ['an empty phase', ...invalid({ type: 'x', phase: '' })],
    ['completed −1', ...invalid({ type: 'x', completed: -1 })],
    ['bytes as text', ...invalid({ type: 'x', bytes: '5' })],
    ['a null count', ...invalid({ type: 'x', fileBytes: null })],
    ['bytesPerSecond Infinity', ...invalid({ type: 'x', bytesPerSecond: Infinity })],
    ['downloaded NaN', ...invalid({ type: 'x', downloaded: NaN })],
    ['total −1', ...invalid({ type: 'x', total: -1 })],
    ['totalBytes Infinity', ...invalid({ type: 'x', totalBytes: Infinity })],
    ['an unparsable at', ...invalid({ type: 'x', at: 'yesterday-ish' })],
    ['a number at', ...invalid({ type: 'x', at: 0 })],
  ];
  for (const [name, code, value] of rejected) {
    await t.test(`rejects ${name}`, () =>
      assert.throws(() => validateEvent(value), (error) => {
        assert.ok(error instanceof LocalApiError);
        assert.equal(error.code, code);
        return true;
      }),
    );
  }
});
