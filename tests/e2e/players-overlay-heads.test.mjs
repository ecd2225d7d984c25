// The players overlay with its default head loader in Chromium against the
// stand-in: one lookup, shared textures, at most four texture requests in
// flight, and no request when the overlay is reopened within 60 seconds.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { browser, paintedSkins, useChromium, windowFlag, withInterface } from './interface-support.mjs';
import { waitFor } from '../../tools/local-server/testing.mjs';

const IMAGE_ROUTE = 'GET /api/player-skins/:sha256.png';

const skinsArea = (players, skins) =>
  paintedSkins(players, skins, { colour: 0x602040, step: 0x050307, texture: 'o', player: 'Gamer_' });

const server = (players) => ({
  id: 'eu.main 1',
  name: 'Main',
  online: true,
  onlineCount: players.length,
  slots: 500,
  motd: '',
  address: 'play.example:25565',
  players,
});

useChromium();

const harness = (t, body) =>
  withInterface(t, { browser, path: 'players-overlay', ready: windowFlag('overlayHarnessReady') }, body);

const lookups = (standin) => standin.requests('/api/player-skins');
const textureRequests = (standin) => standin.requests().filter((e) => e.route === IMAGE_ROUTE);
const held = async (standin) => (await standin.held()).length;

test('300 players: one lookup carrying 256 sorted names', (t) =>
  harness(t, async ({ page, standin }) => {
    const names = Array.from({ length: 300 }, (_, i) => `p${String(299 - i).padStart(3, '0')}`);
    assert.equal(await page.evaluate((s) => window.overlayHarness.open(s), server(names)), true);
    assert.equal(await page.evaluate(() => window.overlayHarness.heads()), 300);
    await waitFor(() => lookups(standin).length === 1, 20000, 'the lookup');
    const key = new URLSearchParams(lookups(standin)[0].query).get('names').split(',');
    assert.deepEqual(key, names.slice(0, 256).sort());
  }));

test('40 players sharing 5 skins: 5 texture requests, at most 4 in flight; reopening sends nothing', (t) =>
  harness(t, async ({ page, standin }) => {
    const { area, colours, names } = skinsArea(40, 5);
    await standin.control('fixture', { world: { skins: area } });
    await standin.control('fixture', { route: IMAGE_ROUTE, times: 5, hold: true });
    await page.evaluate((s) => window.overlayHarness.open(s), server(names));
    await waitFor(async () => (await held(standin)) === 4, 20000, 'four held texture requests');
    await standin.control('release', { route: IMAGE_ROUTE });
    await waitFor(async () => (await held(standin)) === 1, 20000, 'the fifth texture request');
    await standin.control('release', { route: IMAGE_ROUTE });
    const expected = names.map((_, i) => `${colours[i % 5]}/255`);
    await waitFor(async () => JSON.stringify(await page.evaluate(() => window.overlayHarness.faces())) === JSON.stringify(expected), 20000, 'real faces');
    const requests = textureRequests(standin);
    assert.equal(requests.length, 5);
    assert.equal(Math.max(...requests.map((e) => e.inFlight)), 4);

    const sent = standin.requests().filter((e) => e.path.startsWith('/api/player-skins')).length;
    await page.evaluate(() => window.overlayHarness.close());
    await page.evaluate((s) => window.overlayHarness.open(s), server(names));
    await waitFor(async () => JSON.stringify(await page.evaluate(() => window.overlayHarness.faces())) === JSON.stringify(expected), 20000, 'real faces again');
    assert.equal(standin.requests().filter((e) => e.path.startsWith('/api/player-skins')).length, sent, 'no request on reopening');
  }));
