import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchStandin, openEventStream, waitFor } from '../testing.mjs';

let s;
before(async () => {
  s = await launchStandin({ scenario: { events: { retryMs: 1500 } } });
});
after(() => s.stop());

const headers = () => ({ cookie: `myrelbrook_desktop=${s.token}`, 'x-myrelbrook-api-version': '1' });
const get = (path, init = {}) => fetch(`${s.origin}${path}`, { ...init, headers: { ...headers(), ...init.headers } });
const post = (path, body, init = {}) => get(path, { method: 'POST', body: body === undefined ? undefined : JSON.stringify(body), ...init });
const entries = (type) => s.log().filter((e) => e.type === type);

describe('event stream', () => {
  test('opens with 200 text/event-stream and a retry hint; emit sends a burst in one write', async () => {
    const stream = await openEventStream(s.origin, s.token);
    try {
      assert.equal(stream.status, 200);
      assert.equal(stream.headers['content-type'], 'text/event-stream');
      assert.equal(stream.headers['x-myrelbrook-api-version'], '1');
      assert.match(stream.chunks[0], /^retry: 1500\n/);
      await s.controls.waitForStreams(1);
      const burst = [{ type: 'repair-progress', phase: 'downloading', completed: 1 }, { type: 'repair-progress', phase: 'downloading', completed: 2 }];
      assert.deepEqual(await s.controls.emit(burst, { raw: 'data: not json\n\n' }), { ok: true, streams: 1 });
      await waitFor(() => stream.chunks.length === 2, 5000, 'the burst');
      assert.equal(stream.chunks[1], `data: ${JSON.stringify(burst[0])}\n\ndata: ${JSON.stringify(burst[1])}\n\ndata: not json\n\n`);
      assert.deepEqual(await (await post('/__test/emit', { event: { type: 'game-start' } })).json(), { ok: true, streams: 1 });
      await waitFor(() => stream.chunks.length === 3, 5000, 'one event');
      assert.equal(stream.chunks[2], 'data: {"type":"game-start"}\n\n');
      for (const bad of [{ events: {} }, { raw: 5 }]) assert.equal((await post('/__test/emit', bad)).status, 400, JSON.stringify(bad));
    } finally {
      stream.close();
    }
  });

  test('drop-stream ends every stream after its retry hint; a client going is logged as aborted', async () => {
    const a = await openEventStream(s.origin, s.token);
    const b = await openEventStream(s.origin, s.token);
    await s.controls.waitForStreams(2);
    assert.deepEqual(await s.controls.dropStream({ retryMs: 50 }), { ok: true, dropped: 2 });
    await waitFor(() => a.ended && b.ended, 5000, 'both streams to end');
    assert.equal(a.chunks.at(-1), 'retry: 50\n\n');
    assert.equal(await s.controls.streams(), 0);
    assert.equal((await post('/__test/drop-stream', { retryMs: 'soon' })).status, 400);

    const c = await openEventStream(s.origin, s.token);
    await s.controls.waitForStreams(1);
    const id = entries('request').filter((e) => e.path === '/api/events').at(-1).id;
    c.close();
    await waitFor(() => entries('aborted').some((e) => e.id === id), 5000, 'the aborted stream');
    assert.equal(entries('aborted').find((e) => e.id === id).route, 'GET /api/events');
    assert.equal(await s.controls.streams(), 0);
  });

  test('a scripted reply replaces the stream', async () => {
    await s.controls.script('GET /api/events', { status: 500, error: 'down' });
    const stream = await openEventStream(s.origin, s.token);
    stream.close();
    assert.equal(stream.status, 500);
    assert.equal(stream.headers['content-type'], 'application/json');
  });
});

describe('fixture', () => {
  test('swaps parts of the world, or the whole world', async () => {
    await s.controls.swapWorld({ content: { servers: [] }, session: { user: { username: 'u', playerName: '', passwordChangeRequired: true } } });
    const content = await (await get('/api/content')).json();
    assert.deepEqual(content.servers, []);
    assert.equal(content.news.length, 13);
    assert.equal((await (await get('/api/session')).json()).user.passwordChangeRequired, true);
    await s.controls.swapWorld('remote');
    assert.deepEqual(await (await get('/api/session')).json(), { remote: true, user: null });
    await s.controls.swapWorld('local');
    for (const bad of [{ world: { moon: {} } }, { world: { content: [] } }, { world: 'moon' }]) {
      const reply = await post('/__test/fixture', bad);
      assert.equal(reply.status, 400, JSON.stringify(bad));
      assert.equal(typeof (await reply.json()).error, 'string');
    }
  });

  test('scripts the next N replies of a route key, then the route answers again', async () => {
    await s.controls.fixture({
      scripts: [
        { route: 'GET /api/profiles', raw: 'oops', status: 500, times: 2 },
        { route: 'GET /api/profiles', body: { fine: true }, versionHeader: '2' },
        { route: 'POST /api/profiles/:profileId/launch', status: 204, raw: '' },
      ],
    });
    for (let i = 0; i < 2; i++) {
      const r = await get('/api/profiles');
      assert.equal(r.status, 500);
      assert.equal(await r.text(), 'oops');
    }
    const third = await get('/api/profiles');
    assert.equal(third.headers.get('x-myrelbrook-api-version'), '2');
    assert.deepEqual(await third.json(), { fine: true });
    assert.ok(Array.isArray(await (await get('/api/profiles')).json()));
    const launch = await post('/api/profiles/vanilla-1.20.1/launch', { autoConnect: false });
    assert.equal(launch.status, 204);
    assert.equal(await launch.text(), '');
    assert.equal((await post('/api/profiles/vanilla-1.20.1/launch', { autoConnect: false })).status, 202);
    const refusals = [
      { route: 'FETCH /api/profiles' },
      { route: 'GET /api/profiles', times: 0 },
      { route: 'GET /api/profiles', hold: 'yes' },
      { route: 'GET /api/profiles', colour: 'red' },
      { scripts: {} },
    ];
    for (const bad of refusals) assert.equal((await post('/__test/fixture', bad)).status, 400, JSON.stringify(bad));
  });

  test('a held ready report is acknowledged only once released', async () => {
    await s.controls.script('POST /api/ui/ready', {}, { hold: true });
    const report = post('/api/ui/ready', { releaseId: 'held-release' }, { headers: { 'content-type': 'application/json' } });
    const held = await s.controls.waitForHeld('POST /api/ui/ready');
    const status = async () => (await (await get('/api/ui/startup-status')).json()).acknowledged;
    assert.equal(await status(), false);
    assert.deepEqual(await s.controls.release('POST /api/ui/ready'), { ok: true, released: 1 });
    assert.deepEqual(await (await report).json(), { ok: true });
    assert.equal(await status(), true);
    const order = s.log().filter((e) => e.id === held.id && ['request', 'held', 'released', 'reply'].includes(e.type)).map((e) => e.type);
    assert.deepEqual(order, ['request', 'held', 'released', 'reply']);
  });

  test('held requests count as in flight; a client that goes is logged, and the server carries on', async () => {
    await s.controls.script('GET /api/content', {}, { hold: true, times: 2 });
    const first = new AbortController();
    const a = get('/api/content', { signal: first.signal }).catch((e) => e);
    await s.controls.waitForHeld('GET /api/content');
    const b = get('/api/content');
    await waitFor(async () => (await s.controls.held()).length === 2, 5000, 'two held');
    const requests = entries('request').filter((e) => e.path === '/api/content').slice(-2);
    assert.deepEqual(requests.map((e) => e.inFlight), [1, 2]);
    first.abort();
    assert.equal((await a).name, 'AbortError');
    await waitFor(() => entries('aborted').some((e) => e.id === requests[0].id), 5000, 'the aborted request');
    assert.deepEqual(await s.controls.release(), { ok: true, released: 1 });
    assert.equal((await b).status, 200);
    assert.equal((await get('/api/health')).status, 200);
    assert.equal(entries('error').length, 0);
  });

  test('a delayed reply whose client went is dropped quietly', async () => {
    await s.controls.script('GET /api/settings', { delayMs: 300 });
    const gone = new AbortController();
    const r = get('/api/settings', { signal: gone.signal }).catch((e) => e);
    await waitFor(() => entries('request').some((e) => e.path === '/api/settings'), 5000, 'the request');
    gone.abort();
    await r;
    const id = entries('request').filter((e) => e.path === '/api/settings').at(-1).id;
    await waitFor(() => entries('aborted').some((e) => e.id === id), 5000, 'aborted');
    await new Promise((resolve) => setTimeout(resolve, 400));
    assert.equal(s.log().filter((e) => e.id === id && e.type === 'reply').length, 0);
    assert.equal((await get('/api/settings')).status, 200);
    assert.equal(entries('error').length, 0);
  });
});

test('scripts of the scenario hold the first ready report from the start', async () => {
  const held = await launchStandin({ scenario: { scripts: [{ route: 'POST /api/ui/ready', hold: true }] } });
  try {
    const call = (path, init = {}) =>
      fetch(`${held.origin}${path}`, { ...init, headers: { cookie: `myrelbrook_desktop=${held.token}`, 'x-myrelbrook-api-version': '1' } });
    const first = call('/api/ui/ready', { method: 'POST', body: '{"releaseId":"one"}' });
    await held.controls.waitForHeld('POST /api/ui/ready');
    assert.equal((await (await call('/api/ui/startup-status')).json()).acknowledged, false);
    await held.controls.release();
    assert.equal((await first).status, 200);
    // Only the first one was scripted.
    assert.equal((await call('/api/ui/ready', { method: 'POST', body: '{"releaseId":"two"}' })).status, 200);
    assert.equal((await (await call('/api/ui/startup-status')).json()).acknowledged, true);
  } finally {
    await held.stop();
  }
});
