import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LookupCache,
  PlayerHeadLoader,
  TextureCache,
  createPlayerHeadLoader,
  digestFor,
  playerNamesKey,
} from '../../../web/src/main/player-heads.js';
import { FakeCanvas, FakeImage, fakeDocument, texture } from '../fake-canvas.mjs';

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
};
const digest = (n) => n.toString(16).padStart(64, '0');
const RED = [200, 10, 10, 255];
const GREEN = [10, 200, 10, 255];

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A loader with a recording request, a settable clock and images finished by hand.
function setup() {
  FakeImage.reset();
  const requests = [];
  let time = 1000;
  const loader = new PlayerHeadLoader({
    document: fakeDocument,
    Image: FakeImage,
    now: () => time,
    request(url, init) {
      const call = { url, init, ...deferred() };
      requests.push(call);
      return call.promise;
    },
  });
  const names = (call) => new URL(call.url, 'http://x').searchParams.get('names');
  return {
    loader,
    requests,
    names,
    advance: (ms) => (time += ms),
    images: (sha) => FakeImage.created.filter((image) => image.url === `/api/player-skins/${sha}.png`),
  };
}

const faceColour = (canvas) => canvas.pixel(12, 12);

test('name key: valid names, first 256 distinct in list order, sorted by code units', () => {
  const many = Array.from({ length: 300 }, (_, i) => `p${String(299 - i).padStart(3, '0')}`);
  const manyKey = playerNamesKey([...many, 'p299']).split(',');
  assert.equal(manyKey.length, 256);
  assert.deepEqual(manyKey, many.slice(0, 256).sort());
  assert.equal(manyKey[0], 'p044');
  const cases = [
    ['two and seventeen characters, a dot', ['ab', 'a'.repeat(17), 'a.bc', 'abc', 'x'.repeat(16)], `abc,${'x'.repeat(16)}`],
    ['names differing in case are both kept', ['steve', 'Steve', 'STEVE', 'steve'], 'STEVE,Steve,steve'],
    ['underscore and dash', ['a_b', 'a-b', 'A_b'], 'A_b,a-b,a_b'],
    ['non-Latin, blanks and non-texts', ['Игрок', ' abc', 'abc ', '', null, 42, undefined], ''],
  ];
  for (const [name, list, key] of cases) assert.equal(playerNamesKey(list), key, name);
});

test('digest of a name: only own text properties of the reply, 64 lower-case hex digits', () => {
  const good = 'ab'.repeat(32);
  const reply = JSON.parse(`{"steve": "${good}", "__proto__": "${good}", "upper": "${good.toUpperCase()}", "number": 7}`);
  const cases = [
    ['lower-case entry', reply, 'Steve', good],
    ['own __proto__ text', reply, '__proto__', good],
    ['upper-case digest', reply, 'upper', null],
    ['numeric value', reply, 'number', null],
    // A one-element list turns into its digest when coerced to a text.
    ['list holding a digest', JSON.parse(`{"steve": ["${good}"]}`), 'steve', null],
    ['inherited text', Object.create({ steve: good }), 'steve', null],
    ['inherited constructor', {}, 'constructor', null],
    ['inherited Constructor', {}, 'Constructor', null],
    ['inherited __proto__', {}, '__proto__', null],
    ['inherited toString', {}, 'toString', null],
    ['name outside the pattern', { 'a.b': good }, 'a.b', null],
    ['reply not an object', 'text', 'steve', null],
    ['null reply', null, 'steve', null],
  ];
  for (const [name, value, player, expected] of cases) assert.equal(digestFor(value, player), expected, name);
});

test('lookup cache: shared within 60 s, new after, failures dropped', async () => {
  let time = 0;
  const cache = new LookupCache(() => time);
  let sent = 0;
  const send = () => {
    sent++;
    return Promise.resolve({ n: sent });
  };
  const first = cache.get('a', send);
  assert.equal(cache.get('a', send), first, 'pending lookup shared');
  time = 59999;
  assert.equal(cache.get('a', send), first);
  time = 60000;
  const second = cache.get('a', send);
  assert.notEqual(second, first);
  assert.equal(sent, 2);
  const other = cache.get('b', send);
  assert.equal(sent, 3, 'another key asks again');
  assert.notEqual(cache.get('a', send), second, 'only the last key is kept');

  const failing = cache.get('c', () => Promise.reject(new Error('down')));
  await assert.rejects(failing);
  assert.equal(cache.entry, null, 'a failed lookup is not cached');
  const thrown = cache.get('d', () => {
    throw new Error('sync');
  });
  await assert.rejects(thrown);
  assert.ok(other);
});

test('texture cache: 128 entries in insertion order, hits do not renew, failures removed', async () => {
  const cache = new TextureCache();
  const loads = [];
  const load = (key) => {
    loads.push(key);
    return Promise.resolve(key);
  };
  for (let i = 0; i < 128; i++) cache.get(digest(i), load);
  const firstPromise = cache.get(digest(0), load);
  assert.equal(loads.length, 128, 'a hit loads nothing');
  cache.get(digest(128), load);
  assert.equal(cache.size, 128);
  assert.equal(cache.has(digest(0)), false, 'the first inserted goes, although just used');
  assert.equal(cache.has(digest(1)), true);
  assert.notEqual(cache.get(digest(0), load), firstPromise);

  const failing = new TextureCache();
  let attempts = 0;
  const broken = () => {
    attempts++;
    return Promise.reject(new Error('bad'));
  };
  await assert.rejects(failing.get('x', broken));
  assert.equal(failing.has('x'), false);
  await assert.rejects(failing.get('x', broken));
  assert.equal(attempts, 2, 'tried again next time');
});

test('create: a 24×24 head with the default face and no hat', () => {
  const { loader } = setup();
  const head = loader.create();
  assert.deepEqual([head.width, head.height, head.className, head.getAttribute('aria-hidden')], [24, 24, 'player-head', 'true']);
  assert.deepEqual(head.pixel(0, 0), [0x3b, 0x24, 0x1a, 255]);
  assert.deepEqual(head.pixel(4, 7), [0xf1, 0xf1, 0xf1, 255]);
  assert.equal(loader.create().pixel(4, 7)[0], 0xf1);
  const facade = createPlayerHeadLoader({ document: fakeDocument });
  assert.deepEqual(Object.keys(facade).sort(), ['cancel', 'create', 'update']);
});

test('update: one lookup, textures painted, shared skins fetched once, at most four in flight', async () => {
  const { loader, requests, names, images } = setup();
  const entries = Array.from({ length: 40 }, (_, i) => ({ name: `player${i}`, canvas: loader.create() }));
  const done = loader.update(entries);
  assert.equal(requests.length, 1);
  assert.match(requests[0].url, /^\/api\/player-skins\?names=/);
  assert.ok(requests[0].url.includes('%2C'), 'commas travel form-encoded');
  assert.equal(names(requests[0]).split(',').length, 40);
  const reply = {};
  entries.forEach((_, i) => (reply[`player${i}`] = digest(i % 5)));
  for (let i = 0; i < 5; i++) FakeImage.textures.set(`/api/player-skins/${digest(i)}.png`, texture(64, 64, () => (i === 0 ? GREEN : RED)));
  requests[0].resolve(reply);
  await flush();
  let peak = 0;
  while (FakeImage.pending().length) {
    peak = Math.max(peak, FakeImage.pending().length);
    FakeImage.pending()[0].finish();
    await flush();
  }
  await done;
  assert.ok(peak <= 4, `peak ${peak}`);
  assert.equal(FakeImage.created.length, 5, 'one texture request per distinct skin');
  entries.forEach(({ canvas }, i) => assert.deepEqual(faceColour(canvas), i % 5 === 0 ? GREEN : RED, `head ${i}`));
  assert.equal(images(digest(0)).length, 1);

  // Again within 60 s: no lookup, no texture request.
  const again = entries.map(({ name }) => ({ name, canvas: loader.create() }));
  await loader.update(again);
  assert.equal(requests.length, 1);
  assert.equal(FakeImage.created.length, 5);
  assert.deepEqual(faceColour(again[1].canvas), RED);
});

test('lookup timing: within 60 s shared, after 60 s sent again, a failure not cached', async () => {
  const { loader, requests, advance } = setup();
  const entries = [{ name: 'steve', canvas: loader.create() }];
  const first = loader.update(entries);
  const second = loader.update(entries);
  assert.equal(requests.length, 1, 'the pending lookup is shared');
  requests[0].resolve({});
  await Promise.all([first, second]);
  advance(59999);
  await loader.update(entries);
  assert.equal(requests.length, 1);
  advance(1);
  const third = loader.update(entries);
  assert.equal(requests.length, 2);
  requests[1].reject(new Error('down'));
  await third;
  await loader.update([]);
  assert.equal(requests.length, 2, 'no names: no request');
  const fourth = loader.update(entries);
  assert.equal(requests.length, 3, 'a failed lookup is asked again');
  requests[2].resolve({});
  await fourth;
});

test('inherited or malformed digests keep the default face', async () => {
  const rows = [
    ['constructor', {}],
    ['Constructor', {}],
    ['__proto__', {}],
    ['numeric', { numeric: 12345 }],
    ['listed', { listed: [digest(3)] }],
    ['inherited', Object.create({ inherited: digest(3) })],
    ['upper', { upper: digest(255).toUpperCase().replace(/0/g, 'A') }],
  ];
  for (const [name, reply] of rows) {
    const { loader, requests } = setup();
    const canvas = loader.create();
    const before = [...canvas.pixels.data];
    const done = loader.update([{ name, canvas }]);
    requests[0].resolve(reply);
    await assert.doesNotReject(done, name);
    assert.equal(FakeImage.created.length, 0, `${name}: no texture requested`);
    assert.deepEqual([...canvas.pixels.data], before, `${name}: default face`);
  }
});

test('bad entries in the reply do not stop the other heads', async () => {
  const { loader, requests } = setup();
  FakeImage.textures.set(`/api/player-skins/${digest(5)}.png`, texture(64, 64, () => GREEN));
  // Eight inherited names for four workers, then a real one: a worker that
  // died on an inherited value would leave the last head unpainted.
  const inherited = ['constructor', '__proto__', 'toString', 'valueOf', 'hasOwnProperty', 'isPrototypeOf', 'Constructor', 'toLocaleString'];
  const names = [...inherited, 'Valid_One'];
  const entries = names.map((name) => ({ name, canvas: loader.create() }));
  const done = loader.update(entries);
  requests[0].resolve({ valid_one: digest(5) });
  await flush();
  for (const image of FakeImage.pending()) image.finish();
  await done;
  assert.deepEqual(faceColour(entries[8].canvas), GREEN);
  for (const entry of entries.slice(0, 8)) assert.notDeepEqual(faceColour(entry.canvas), GREEN, entry.name);
  assert.equal(FakeImage.created.length, 1);
});

test('failures: the default face stays and a failed texture is tried again', async () => {
  const { loader, requests, images } = setup();
  const sha = digest(9);
  const wrong = digest(10);
  FakeImage.textures.set(`/api/player-skins/${wrong}.png`, texture(32, 32, () => RED));
  const canvas = loader.create();
  const before = [...canvas.pixels.data];
  const entries = [
    { name: 'broken', canvas },
    { name: 'small', canvas: loader.create() },
  ];
  const done = loader.update(entries);
  requests[0].resolve({ broken: sha, small: wrong });
  await flush();
  for (const image of FakeImage.pending()) image.finish();
  await done;
  assert.deepEqual([...canvas.pixels.data], before);
  assert.equal(loader.textures.size, 0, 'failed textures are not cached');
  FakeImage.textures.set(`/api/player-skins/${sha}.png`, texture(64, 32, () => RED));
  const again = loader.update(entries);
  await flush();
  assert.equal(images(sha).length, 2, 'tried again');
  for (const image of FakeImage.pending()) image.finish();
  await again;
  assert.deepEqual(faceColour(canvas), RED);
  assert.equal(loader.textures.size, 1);
  assert.equal((await loader.textures.get(sha)).outerLayer, false, 'opaque 64×32: no hat');
});

test('cancel or a newer update: nothing painted afterwards, requested textures still cached', async () => {
  for (const supersede of ['cancel', 'update']) {
    const { loader, requests } = setup();
    const entries = Array.from({ length: 6 }, (_, i) => ({ name: `name${i}`, canvas: loader.create() }));
    for (let i = 0; i < 6; i++) FakeImage.textures.set(`/api/player-skins/${digest(i)}.png`, texture(64, 64, () => RED));
    const reply = Object.fromEntries(entries.map(({ name }, i) => [name, digest(i)]));
    const done = loader.update(entries);
    requests[0].resolve(reply);
    await flush();
    assert.equal(FakeImage.pending().length, 4);
    if (supersede === 'cancel') loader.cancel();
    else loader.update([]);
    for (const image of FakeImage.pending()) image.finish();
    await done;
    await flush();
    for (const { canvas } of entries) assert.notDeepEqual(faceColour(canvas), RED, supersede);
    assert.equal(FakeImage.created.length, 4, `${supersede}: no further entry taken`);
    assert.equal(loader.textures.size, 4, `${supersede}: finished textures stay cached`);
    for (let i = 0; i < 4; i++) assert.equal((await loader.textures.get(digest(i))).source.height, 64);
  }
});

test('update never rejects on odd input', async () => {
  const { loader, requests } = setup();
  await loader.update(null);
  await loader.update([null, { name: 'x' }, { canvas: new FakeCanvas(24, 24) }]);
  const done = loader.update([{ name: 'steve', canvas: loader.create() }]);
  requests[0].resolve(null);
  await assert.doesNotReject(done);
});
