import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchStandin } from '../testing.mjs';

describe('Microsoft sign-in and recovery in the remote world', () => {
  let s;
  const headers = () => ({ cookie: `myrelbrook_desktop=${s.token}`, 'x-myrelbrook-api-version': '1' });
  const get = async (path) => (await fetch(`${s.origin}${path}`, { headers: headers() })).json();
  const post = async (path, body) => {
    const res = await fetch(`${s.origin}${path}`, {
      method: 'POST',
      headers: { ...headers(), 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, body: await res.json() };
  };
  const poll = (id) => get(`/api/auth/microsoft/result?attemptId=${encodeURIComponent(id)}`);

  before(async () => {
    s = await launchStandin({ scenario: { world: 'remote' } });
  });
  after(() => s.stop());

  test('a login follows the scripted results and signs the account in', async () => {
    const { body: started } = await post('/api/auth/microsoft/start');
    const url = new URL(started.url);
    assert.equal(url.protocol, 'https:');
    assert.equal(url.searchParams.get('state'), started.attemptId);
    const statuses = [];
    for (let i = 0; i < 4; i += 1) statuses.push((await poll(started.attemptId)).status);
    assert.deepEqual(statuses, ['pending', 'pending', 'success', 'success']);
    assert.equal((await get('/api/session')).user.username, 'alex');
  });

  test('scripts per attempt: an error with a code, a link that updates the status', async () => {
    await s.controls.swapWorld({
      session: { microsoft: { enabled: true, results: [{ status: 'error', error: 'Отказано', code: 'DENIED' }], status: { linked: false } } },
    });
    const { body: failed } = await post('/api/auth/microsoft/start');
    assert.deepEqual(await poll(failed.attemptId), {
      attemptId: failed.attemptId, intent: 'login', status: 'error', error: 'Отказано', code: 'DENIED',
    });
    await s.controls.swapWorld({
      session: {
        microsoft: { enabled: false, results: [{ status: 'success' }], status: { linked: false }, linkStatus: { minecraftName: 'Alex_Stone', officialSkin: true } },
      },
    });
    assert.deepEqual(await get('/api/auth/microsoft/config'), { enabled: false });
    const { body: link } = await post('/api/account/microsoft/start');
    assert.equal((await poll(link.attemptId)).intent, 'link');
    assert.deepEqual(await get('/api/account/microsoft'), { linked: true, minecraftName: 'Alex_Stone', officialSkin: true });
  });

  test('a fault with code and recovery goes through the fixture; recovery routes answer', async () => {
    await s.controls.script('GET /api/session', { status: 500, body: { error: 'Сессия повреждена', code: 'SESSION_CORRUPT', recovery: 'session' } });
    const res = await fetch(`${s.origin}/api/session`, { headers: headers() });
    assert.equal(res.status, 500);
    assert.deepEqual(await res.json(), { error: 'Сессия повреждена', code: 'SESSION_CORRUPT', recovery: 'session' });
    assert.equal((await post('/api/recovery/session')).status, 200);
    assert.equal((await get('/api/session')).user, null);
    assert.equal((await post('/api/recovery/settings')).status, 200);
  });

  test('the second account must change its password first', async () => {
    const { body } = await post('/api/auth/login', { username: 'mira', password: 'temporary pass' });
    assert.equal(body.user.passwordChangeRequired, true);
    const changed = await post('/api/account/password', { password: 'a new long password' });
    assert.equal(changed.body.user.passwordChangeRequired, false);
  });
});
