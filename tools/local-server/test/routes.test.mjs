import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { pngSize } from '../png.mjs';
import { ROUTE_TABLE, createLookup, routeKey } from '../route-table.mjs';
import { launchStandin } from '../testing.mjs';

const KEYS = Object.values(ROUTE_TABLE).map(routeKey);

test('route lookup: exact keys, parameters, methods', () => {
  const lookup = createLookup(KEYS);
  const cases = [
    ['GET', '/api/profiles', { key: 'GET /api/profiles', params: {} }],
    ['POST', '/api/profiles/forge-1.20.1/repair', { key: 'POST /api/profiles/:profileId/repair', params: { profileId: 'forge-1.20.1' } }],
    ['POST', '/api/profiles/a%2Fb%20c/launch', { key: 'POST /api/profiles/:profileId/launch', params: { profileId: 'a/b c' } }],
    ['GET', `/api/player-skins/${'a'.repeat(64)}.png`, { key: 'GET /api/player-skins/:sha256.png', params: { sha256: 'a'.repeat(64) } }],
    ['GET', '/api/updater/beta/linux/x86_64/1.2.3', { key: 'GET /api/updater/:channel/:target/:arch/:version', params: { channel: 'beta', target: 'linux', arch: 'x86_64', version: '1.2.3' } }],
    ['GET', '/api/profiles/forge-1.20.1/repair', null], // wrong method
    ['POST', '/api/profiles//repair', null], // empty parameter
    ['POST', '/api/profiles/a/b/repair', null], // a parameter is one segment
    ['GET', '/api/player-skins/abc', null], // no ".png"
    ['POST', '/api/profiles/%E0%A4%A/launch', null], // undecodable
    ['GET', '/api/profiles/:profileId/launch-command', { key: 'GET /api/profiles/:profileId/launch-command', params: { profileId: ':profileId' } }],
  ];
  for (const [method, path, expected] of cases) assert.deepEqual(lookup(method, path), expected, `${method} ${path}`);
});

// Arguments that make each route answer its success reply in a world where
// someone is signed in.
function sweepRequest(key, { buildId, skinSha }) {
  const [method, pattern] = key.split(' ');
  const path = pattern
    .replace(':profileId', buildId)
    .replace(':sha256', skinSha)
    .replace(':channel', 'stable')
    .replace(':target', 'linux')
    .replace(':arch', 'x86_64')
    .replace(':version', '0.6.2');
  const init = { method, headers: {} };
  if (key === 'PUT /api/account/skin') return null; // needs a PNG body: its own test
  if (key === 'GET /api/events') return null; // a stream: its own test
  if (key === 'POST /api/account/password') init.body = JSON.stringify({ password: 'correct horse battery' });
  if (key === 'POST /api/auth/login') init.body = JSON.stringify({ username: 'alex', password: 'correct horse battery' });
  if (key === 'GET /api/auth/microsoft/result') return { path, init, after: 'POST /api/auth/microsoft/start' };
  if (init.body) init.headers['content-type'] = 'application/json';
  return { path, init };
}

for (const world of ['local', 'remote']) {
  describe(`every route answers in the ${world} world`, () => {
    let s;
    before(async () => {
      s = await launchStandin({ scenario: { world, checks: { enforce: true } } });
    });
    after(() => s.stop());

    test('JSON (PNG for images) with the version header, 2xx', async () => {
      const headers = { cookie: `myrelbrook_desktop=${s.token}`, 'x-myrelbrook-api-version': '1' };
      const call = (path, init = {}) => fetch(`${s.origin}${path}`, { ...init, headers: { ...headers, ...init.headers } });
      const login = { body: JSON.stringify({ username: 'alex', password: 'correct horse battery' }) };
      const first = await call('/api/auth/login', { method: 'POST', headers: { 'content-type': 'application/json' }, body: login.body });
      assert.equal(first.status, 200);
      const builds = await (await call('/api/profiles')).json();
      const skins = await (await call('/api/player-skins?names=steve')).json();
      const args = { buildId: builds[1].id, skinSha: skins.steve };
      if (world === 'local') await call('/api/account/skin', { method: 'DELETE' });
      const answered = [];
      // The skin goes last, after its image was asked for.
      const order = [...KEYS.filter((k) => k !== 'DELETE /api/account/skin'), 'DELETE /api/account/skin'];
      for (const key of order) {
        const r = sweepRequest(key, args);
        if (!r) continue;
        if (r.after) await call(r.after.split(' ')[1], { method: 'POST' });
        // Sign-out and recovery end the session the account routes need.
        if (world === 'remote') await call('/api/auth/login', { method: 'POST', headers: { 'content-type': 'application/json' }, body: login.body });
        // The local world has no own skin: its image is the one route that may miss.
        if (key === 'GET /api/account/skin.png' && world === 'local') continue;
        const reply = await call(r.path, r.init);
        assert.ok(reply.status >= 200 && reply.status < 300, `${key}: ${reply.status} ${await reply.clone().text()}`);
        assert.equal(reply.headers.get('x-myrelbrook-api-version'), '1', key);
        if (r.path.endsWith('.png')) {
          assert.equal(reply.headers.get('content-type'), 'image/png', key);
          assert.deepEqual(pngSize(Buffer.from(await reply.arrayBuffer())), { width: 64, height: 64 }, key);
        } else {
          assert.equal(reply.headers.get('content-type'), 'application/json', key);
          await reply.json();
        }
        answered.push(key);
      }
      assert.equal(answered.length, KEYS.length - (world === 'local' ? 3 : 2));
      assert.equal((await call('/api/profiles/launch-target/launch', { method: 'POST' })).status, 404);
    });
  });
}

describe('worlds', () => {
  const post = (s, path, body, extra = {}) =>
    fetch(`${s.origin}${path}`, {
      method: 'POST',
      headers: { cookie: `myrelbrook_desktop=${s.token}`, 'x-myrelbrook-api-version': '1', 'content-type': 'application/json', ...extra },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  const get = (s, path) => fetch(`${s.origin}${path}`, { headers: { cookie: `myrelbrook_desktop=${s.token}`, 'x-myrelbrook-api-version': '1' } });

  test('remote: one account signs in; other credentials get 401 with an error; account routes need a user', async () => {
    const s = await launchStandin({ scenario: { world: 'remote' } });
    try {
      assert.deepEqual(await (await get(s, '/api/session')).json(), { remote: true, user: null });
      const skinBefore = await get(s, '/api/account/skin');
      assert.equal(skinBefore.status, 401);
      assert.equal((await skinBefore.json()).code, 'AUTH_REQUIRED');
      for (const credentials of [
        { username: 'alex', password: 'wrong' },
        { username: 'ALEX', password: 'correct horse battery' },
        { username: 'bob', password: 'correct horse battery' },
        {},
      ]) {
        const refused = await post(s, '/api/auth/login', credentials);
        assert.equal(refused.status, 401, JSON.stringify(credentials));
        assert.equal(typeof (await refused.json()).error, 'string');
      }
      const login = await post(s, '/api/auth/login', { username: 'alex', password: 'correct horse battery' });
      const { user } = await login.json();
      assert.deepEqual(user, { username: 'alex', playerName: 'Alex_Stone', passwordChangeRequired: false });
      assert.deepEqual((await (await get(s, '/api/session')).json()).user, user);
      const skin = await (await get(s, '/api/account/skin')).json();
      assert.equal(skin.model, 'slim');
      const image = Buffer.from(await (await get(s, `/api/account/skin.png?v=${skin.sha256}`)).arrayBuffer());
      assert.equal(createHash('sha256').update(image).digest('hex'), skin.sha256);
      await post(s, '/api/auth/logout');
      assert.equal((await get(s, '/api/account/skin')).status, 401);
    } finally {
      await s.stop();
    }
  });

  test('local: no accounts, anyone signs in; skins upload, answer by digest and go', async () => {
    const s = await launchStandin();
    try {
      assert.deepEqual(await (await get(s, '/api/session')).json(), { remote: false, user: null });
      assert.equal(await (await get(s, '/api/account/skin')).json(), null);
      assert.equal((await post(s, '/api/auth/login', { username: 'x', password: 'y' })).status, 200);

      const names = await (await get(s, '/api/player-skins?names=ALEX_STONE%2Csteve%2Cnobody%2C%D0%9D%D0%B8%D0%BD%D0%B4%D0%B7%D1%8F')).json();
      assert.deepEqual(Object.keys(names).sort(), ['alex_stone', 'steve', 'ниндзя']);
      const texture = Buffer.from(await (await get(s, `/api/player-skins/${names.steve}.png`)).arrayBuffer());
      const upload = (model, body = texture) =>
        fetch(`${s.origin}/api/account/skin`, {
          method: 'PUT',
          headers: { cookie: `myrelbrook_desktop=${s.token}`, 'x-myrelbrook-api-version': '1', 'content-type': 'application/octet-stream', 'x-skin-model': model },
          body,
        });
      assert.equal((await upload('wide')).status, 400);
      assert.equal((await upload('slim', Buffer.from('not a png'))).status, 400);
      const saved = await (await upload('slim')).json();
      assert.deepEqual(saved, { url: '/api/account/skin.png', sha256: names.steve, model: 'slim' });
      assert.equal((await get(s, '/api/account/skin.png')).status, 200);
      await fetch(`${s.origin}/api/account/skin`, { method: 'DELETE', headers: { cookie: `myrelbrook_desktop=${s.token}`, 'x-myrelbrook-api-version': '1' } });
      assert.equal(await (await get(s, '/api/account/skin')).json(), null);
      assert.equal((await get(s, '/api/account/skin.png')).status, 404);
      assert.equal((await get(s, `/api/player-skins/${'0'.repeat(64)}.png`)).status, 404);
    } finally {
      await s.stop();
    }
  });

  test('settings saves keep the record\'s keys; recovery brings the world\'s back', async () => {
    const s = await launchStandin();
    try {
      const put = (path, body) =>
        fetch(`${s.origin}${path}`, {
          method: 'PUT',
          headers: { cookie: `myrelbrook_desktop=${s.token}`, 'x-myrelbrook-api-version': '1', 'content-type': 'application/json' },
          body: JSON.stringify(body),
        });
      const first = await (await get(s, '/api/settings')).json();
      const saved = await (await put('/api/settings', { ...first, maxMemoryMb: 6144, stray: 1 })).json();
      assert.equal(saved.maxMemoryMb, 6144);
      assert.equal('stray' in saved, false);
      await put('/api/settings/global', { uiUpdateChannel: 'beta', maxMemoryMb: 1 });
      const global = await (await get(s, '/api/settings/global')).json();
      assert.deepEqual(global, { discordPresence: true, launcherUpdateChannel: 'stable', uiUpdateChannel: 'beta' });
      assert.equal((await (await get(s, '/api/settings')).json()).maxMemoryMb, 6144);
      const runtime = await (await get(s, '/api/launcher-runtime')).json();
      assert.equal(runtime.uiUpdateChannel, 'beta');
      await post(s, '/api/recovery/settings');
      assert.deepEqual(await (await get(s, '/api/settings')).json(), first);
    } finally {
      await s.stop();
    }
  });
});

test('both worlds hold what the interface tests rely on', async () => {
  const { loadWorld } = await import('../worlds.mjs');
  for (const name of ['local', 'remote']) {
    const w = loadWorld(name);
    assert.equal(w.content.news.length, 13, name);
    assert.deepEqual(new Set(w.content.servers.map((s) => s.online)), new Set([true, false]), name);
    const players = w.content.servers.flatMap((s) => s.players);
    assert.ok(players.length !== new Set(players).size, `${name}: a duplicate name`);
    assert.ok(players.includes(''), `${name}: a blank name`);
    assert.ok(players.some((p) => /[^\x00-\x7f]/.test(p)), `${name}: a non-Latin name`);
    const loaders = w.builds.profiles.map((b) => b.minecraft.loader);
    assert.ok(loaders.includes('Vanilla') && loaders.some((l) => l !== 'Vanilla'), `${name}: a plain and a loader build`);
    assert.ok(w.builds.profiles.some((b) => b.serverId), `${name}: a build bound to a server`);
    assert.equal(w.session.remote, name === 'remote');
    assert.equal(w.skins.skin === null, name === 'local');
  }
  const accounts = loadWorld('remote').session.accounts;
  assert.deepEqual(accounts.map((a) => a.user.passwordChangeRequired), [false, true]);
});
