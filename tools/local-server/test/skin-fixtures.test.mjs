import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';
import zlib from 'node:zlib';

import { pngSize } from '../png.mjs';
import { SKIN_FIXTURES, skinFixture } from '../skin-fixtures.mjs';
import { launchStandin } from '../testing.mjs';

// Reads back what png.mjs writes: 8-bit RGBA rows, each with filter 0.
function decode(png) {
  const { width, height } = pngSize(png);
  const parts = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') parts.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const rows = zlib.inflateSync(Buffer.concat(parts));
  const alpha = (x, y) => {
    const row = y * (width * 4 + 1);
    assert.equal(rows[row], 0, 'filter 0');
    return rows[row + 1 + x * 4 + 3];
  };
  return { width, height, alpha };
}

const alphas = (image, xs, ys) => {
  const seen = new Set();
  for (const y of ys) for (const x of xs) seen.add(image.alpha(x, y));
  return [...seen].sort((a, b) => a - b);
};
const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);

test('skin fixtures: sizes and the pixels their cases hinge on', () => {
  const cases = [
    ['classic', 64, 64, (i) => assert.deepEqual(alphas(i, range(0, 64), range(0, 64)), [255])],
    [
      'slim',
      64,
      64,
      (i) => {
        assert.deepEqual([i.alpha(54, 20), i.alpha(55, 20), i.alpha(54, 31), i.alpha(55, 31)], [0, 0, 0, 0]);
        assert.equal(i.alpha(53, 20), 255);
      },
    ],
    ['legacy', 64, 32, (i) => assert.deepEqual(alphas(i, range(32, 64), range(0, 32)), [255])],
    [
      'legacy-hat',
      64,
      32,
      (i) => {
        assert.equal(i.alpha(63, 31), 127);
        assert.deepEqual(alphas(i, range(32, 63), range(0, 32)), [255]);
      },
    ],
    ['small', 32, 32, () => {}],
    ['large', 128, 128, () => {}],
  ];
  assert.deepEqual(cases.map(([name]) => name).sort(), Object.keys(SKIN_FIXTURES).sort());
  for (const [name, width, height, check] of cases) {
    const fixture = skinFixture(name);
    assert.deepEqual(pngSize(fixture.png), { width, height }, name);
    assert.equal(fixture.sha256, createHash('sha256').update(fixture.png).digest('hex'));
    check(decode(fixture.png));
  }
  assert.equal(skinFixture('classic'), skinFixture('classic'), 'painted once');
  assert.throws(() => skinFixture('constructor'), /unknown skin fixture/);
});

test('the stand-in serves fixtures by digest and lets players and the account wear them', async () => {
  const s = await launchStandin();
  const headers = { cookie: `myrelbrook_desktop=${s.token}`, 'x-myrelbrook-api-version': '1' };
  const get = (path) => fetch(`${s.origin}${path}`, { headers });
  try {
    for (const name of Object.keys(SKIN_FIXTURES)) {
      const fixture = skinFixture(name);
      const reply = await get(`/api/player-skins/${fixture.sha256}.png`);
      assert.equal(reply.status, 200, name);
      assert.equal(reply.headers.get('content-type'), 'image/png');
      assert.ok(Buffer.from(await reply.arrayBuffer()).equals(fixture.png), name);
    }

    await s.controls.swapWorld({
      skins: { players: { Legacy_Fan: 'fixture:legacy', Ghost: 'fixture:nothing' }, skin: { texture: 'fixture:slim', model: 'slim' } },
    });
    const lookup = await (await get('/api/player-skins?names=Legacy_Fan%2CGhost%2Cconstructor')).json();
    assert.deepEqual(lookup, { legacy_fan: skinFixture('legacy').sha256 });

    assert.equal((await s.controls.fixture({ world: { session: { user: { username: 'x', playerName: 'x', passwordChangeRequired: false } } } })).ok, true);
    const record = await (await get('/api/account/skin')).json();
    assert.deepEqual(record, { url: '/api/account/skin.png', sha256: skinFixture('slim').sha256, model: 'slim' });
    const image = Buffer.from(await (await get(`/api/account/skin.png?v=${record.sha256}`)).arrayBuffer());
    assert.ok(image.equals(skinFixture('slim').png));

    // A save keeps the exact bytes and the model; the server refuses a wrong size.
    const put = (name, model) =>
      fetch(`${s.origin}/api/account/skin`, {
        method: 'PUT',
        headers: { ...headers, 'content-type': 'application/octet-stream', 'x-skin-model': model },
        body: skinFixture(name).png,
      });
    const saved = await (await put('legacy', 'default')).json();
    assert.deepEqual(saved, { url: '/api/account/skin.png', sha256: skinFixture('legacy').sha256, model: 'default' });
    assert.ok(Buffer.from(await (await get('/api/account/skin.png')).arrayBuffer()).equals(skinFixture('legacy').png));
    for (const name of ['small', 'large']) {
      const refused = await put(name, 'default');
      assert.equal(refused.status, 400, name);
      assert.equal(typeof (await refused.json()).error, 'string');
    }
    assert.equal((await (await get('/api/account/skin')).json()).sha256, skinFixture('legacy').sha256, 'a refused save changes nothing');
  } finally {
    await s.stop();
  }
});
