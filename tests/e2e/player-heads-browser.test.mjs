// Player heads in Chromium on a harness page against the stand-in: the name
// lookup, shared textures, at most four texture requests in flight, the
// 60-second lookup cache and inherited names in the reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browser, paintedSkins, useChromium, windowFlag, withInterface } from './interface-support.mjs';
import { waitFor } from '../../tools/local-server/testing.mjs';

const IMAGE_ROUTE = 'GET /api/player-skins/:sha256.png';
const LOOKUP_PATH = '/api/player-skins';

// `skins` painted textures with distinct skin colours; player i wears texture i % skins.
const skinsArea = (players, skins) =>
  paintedSkins(players, skins, { colour: 0x204060, step: 0x030507, texture: 't', player: 'Player_' });

useChromium();

const harness = (t, body) =>
  withInterface(t, { browser, path: 'player-heads', ready: windowFlag('headsHarnessReady') }, body);

const lookups = (standin) => standin.requests(LOOKUP_PATH);
const textureRequests = (standin) => standin.requests().filter((e) => e.route === IMAGE_ROUTE);

test('300 names: one lookup of the first 256 distinct valid names, sorted', (t) =>
  harness(t, async ({ page, standin }) => {
    const { area } = skinsArea(0, 1);
    await standin.control('fixture', { world: { skins: area } });
    const names = Array.from({ length: 300 }, (_, i) => `n${String(299 - i).padStart(3, '0')}`);
    const list = ['ab', 'x'.repeat(17), 'dot.ted', ...names, 'n299', 'N299'];
    await page.evaluate((list) => window.headsHarness.start(list), list);
    assert.equal(await page.evaluate(() => window.headsHarness.finish()), 'done');
    const sent = lookups(standin);
    assert.equal(sent.length, 1);
    assert.match(sent[0].query, /%2C/, 'commas travel form-encoded');
    const key = new URLSearchParams(sent[0].query).get('names').split(',');
    assert.equal(key.length, 256);
    assert.deepEqual(key, names.slice(0, 256).sort());
    assert.equal(textureRequests(standin).length, 0, 'nobody wears a skin');
  }));

test('40 players sharing 5 skins: 5 texture requests, never more than 4 in flight, real faces', (t) =>
  harness(t, async ({ page, standin }) => {
    const { area, colours, names } = skinsArea(40, 5);
    await standin.control('fixture', { world: { skins: area } });
    await standin.control('fixture', { route: IMAGE_ROUTE, times: 5, hold: true });
    const defaultFace = await page.evaluate(() => window.headsHarness.defaultFace());
    await page.evaluate((list) => window.headsHarness.start(list), names);

    // All four workers wait on their first texture; the fifth skin is asked for
    // only when one of them is answered.
    const held = async () => (await (await fetch(`${standin.origin}/__test/held`)).json()).held.length;
    await waitFor(async () => (await held()) === 4, 20000, 'four held texture requests');
    await standin.control('release', { route: IMAGE_ROUTE });
    await waitFor(async () => (await held()) === 1, 20000, 'the fifth texture request');
    await standin.control('release', { route: IMAGE_ROUTE });
    assert.equal(await page.evaluate(() => window.headsHarness.finish()), 'done');
    const requests = textureRequests(standin);
    assert.equal(requests.length, 5, 'one request per distinct skin');
    assert.equal(new Set(requests.map((e) => e.path)).size, 5);
    assert.equal(Math.max(...requests.map((e) => e.inFlight)), 4, 'peak in flight');
    const faces = await page.evaluate(() => window.headsHarness.faces());
    faces.forEach((face, i) => assert.equal(face, `${colours[i % 5]}/255`, `head ${i}`));
    assert.ok(!faces.includes(defaultFace));

    // The same players again within 60 s: no lookup, no texture request.
    const before = standin.requests().filter((e) => e.path.startsWith(LOOKUP_PATH)).length;
    await page.evaluate((list) => window.headsHarness.start(list), names);
    assert.equal(await page.evaluate(() => window.headsHarness.finish()), 'done');
    assert.equal(standin.requests().filter((e) => e.path.startsWith(LOOKUP_PATH)).length, before);
    assert.deepEqual(await page.evaluate(() => window.headsHarness.faces()), faces);
  }));

test('inherited names and bad digests keep the default face; a cancel paints nothing', (t) =>
  harness(t, async ({ page, standin }) => {
    const good = skinsArea(1, 1);
    await standin.control('fixture', { world: { skins: good.area } });
    await standin.control('fixture', {
      route: 'GET /api/player-skins',
      body: { upper: 'A'.repeat(64), listed: ['a'.repeat(64)], numeric: 7 },
    });
    const defaultFace = await page.evaluate(() => window.headsHarness.defaultFace());
    await page.evaluate(() => window.headsHarness.start(['constructor', 'Constructor', '__proto__', 'upper', 'listed', 'numeric']));
    assert.equal(await page.evaluate(() => window.headsHarness.finish()), 'done');
    assert.deepEqual(await page.evaluate(() => window.headsHarness.faces()), Array(6).fill(defaultFace));
    assert.equal(textureRequests(standin).length, 0, 'no texture requested');

    // A cancel while the texture is held: the head stays default, the request completes.
    await standin.control('fixture', { route: IMAGE_ROUTE, hold: true });
    await page.evaluate((list) => window.headsHarness.start(list), good.names);
    await waitFor(async () => (await (await fetch(`${standin.origin}/__test/held`)).json()).held.length === 1, 20000, 'a held texture');
    await page.evaluate(() => window.headsHarness.cancel());
    await standin.control('release', { route: IMAGE_ROUTE });
    assert.equal(await page.evaluate(() => window.headsHarness.finish()), 'done');
    await waitFor(() => page.evaluate(() => window.headsHarness.textureEntries() === 1), 20000, 'the texture cached');
    assert.deepEqual(await page.evaluate(() => window.headsHarness.faces()), [defaultFace]);
  }));
