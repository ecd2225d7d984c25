import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SkinRenderer, defaultSkinTexture, paintSkinHead } from '../../../web/src/skins/skin-renderer.js';
import { FakeCanvas, FakeImage, fakeDocument, fakeFrames, texture } from '../fake-canvas.mjs';

const INTERVAL_30 = 1000 / 30;
const INTERVAL_60 = 1000 / 60;
const flush = () => new Promise((resolve) => setImmediate(resolve));

function setup() {
  FakeImage.reset();
  const frames = fakeFrames();
  const canvas = new FakeCanvas(360, 400);
  const renderer = new SkinRenderer(canvas, {
    document: fakeDocument,
    Image: FakeImage,
    requestAnimationFrame: frames.requestAnimationFrame,
    cancelAnimationFrame: frames.cancelAnimationFrame,
  });
  let draws = 0;
  const draw = renderer.draw.bind(renderer);
  renderer.draw = () => {
    draws++;
    draw();
  };
  return { renderer, canvas, frames, draws: () => draws };
}

test('construction: initial view and input bindings', () => {
  const { renderer, canvas } = setup();
  assert.deepEqual([renderer.angle, renderer.pitch, renderer.zoom], [-0.45, -0.12, 9.6]);
  assert.equal(renderer.model, 'default');
  assert.equal(canvas.listeners.get('wheel')[0].options.passive, false);
  const small = new SkinRenderer(new FakeCanvas(100, 1000), { document: fakeDocument });
  assert.equal(small.zoom, 10, 'zoom is at most 10');
});

test('the first frame after a start has no step; a long pause gives a 50 ms step', () => {
  const { renderer, frames, draws } = setup();
  renderer.loadDefault();
  assert.equal(frames.pendingCount, 0, 'an inactive renderer requests no frame');
  renderer.setActive(true);
  assert.equal(frames.pendingCount, 1);
  frames.run(1000);
  assert.equal(draws(), 1);
  assert.equal(renderer.angle, -0.45, 'dt 0 on the first frame');
  assert.equal(renderer.phase, 0);
  frames.run(1000 + INTERVAL_30);
  assert.ok(Math.abs(renderer.angle - (-0.45 + 0.00018 * INTERVAL_30)) < 1e-12);

  const before = renderer.angle;
  frames.run(11000 + INTERVAL_30);
  const step = renderer.angle - before;
  assert.ok(step > 0 && step <= 0.009 + 1e-12, `angle step after a pause: ${step}`);
  assert.ok(Math.abs(step - 0.009) < 1e-12);

  // Stopping and starting again: the first frame has no step again.
  renderer.setActive(false);
  assert.equal(frames.pendingCount, 0);
  renderer.setActive(true);
  const resumed = renderer.angle;
  frames.run(50000);
  assert.equal(renderer.angle, resumed);
});

test('30 fps gating with a 0.01 ms tolerance, advancing by whole intervals', () => {
  const { renderer, frames, draws } = setup();
  renderer.loadDefault();
  renderer.setActive(true);
  frames.run(0);
  assert.equal(renderer.lastDrawAt, 0);
  const cases = [
    // [time of the animation frame, draws so far, lastDrawAt afterwards]
    [INTERVAL_60, 1, 0],
    [INTERVAL_30 - 0.02, 1, 0],
    [INTERVAL_30 - 0.01, 2, INTERVAL_30],
    [INTERVAL_30 + INTERVAL_60, 2, INTERVAL_30],
    // A late frame draws once and keeps the grid of whole intervals.
    [INTERVAL_30 * 2 + 5, 3, INTERVAL_30 * 2],
    [INTERVAL_30 * 5 + 1, 4, INTERVAL_30 * 5],
  ];
  for (const [now, count, last] of cases) {
    frames.run(now);
    assert.equal(draws(), count, `draws at ${now}`);
    assert.ok(Math.abs(renderer.lastDrawAt - last) < 1e-9, `lastDrawAt at ${now}: ${renderer.lastDrawAt}`);
    assert.equal(frames.pendingCount, 1, 'the next frame is always requested');
  }
  // 60 Hz animation frames for 3 s give 90 draws.
  const start = draws();
  let now = INTERVAL_30 * 6;
  frames.run(now);
  const first = draws();
  for (let i = 1; i <= 180; i++) frames.run(now + i * INTERVAL_60);
  assert.equal(draws() - first, 90);
  assert.ok(first - start <= 1);
});

test('a change draws at the next frame; dragging uses 60 fps', () => {
  const { renderer, canvas, frames, draws } = setup();
  renderer.loadDefault();
  renderer.setActive(true);
  frames.run(0);
  frames.run(5);
  assert.equal(draws(), 1);
  canvas.dispatch('wheel', { deltaY: 10 });
  frames.run(6);
  assert.equal(draws(), 2, 'dirty draws at once');
  assert.equal(renderer.lastDrawAt, 6);

  canvas.dispatch('pointerdown', { clientX: 0, clientY: 0, pointerId: 7 });
  assert.deepEqual(canvas.captured, [7]);
  frames.run(6 + INTERVAL_60);
  assert.equal(draws(), 3);
  const angle = renderer.angle;
  frames.run(6 + 2 * INTERVAL_60);
  assert.equal(renderer.angle, angle, 'no turning while dragging');
  assert.ok(renderer.phase > 0);
  canvas.dispatch('lostpointercapture');
  assert.equal(renderer.drag, false);
});

test('setActive(false) ends a drag and cancels the pending frame', () => {
  const { renderer, canvas, frames, draws } = setup();
  renderer.setActive(true);
  assert.equal(frames.pendingCount, 0, 'no frame without a texture');
  renderer.loadDefault();
  assert.equal(frames.pendingCount, 1);
  canvas.dispatch('pointerdown', { clientX: 0, clientY: 0, pointerId: 1 });
  renderer.setActive(false);
  assert.equal(renderer.drag, false);
  assert.equal(frames.pendingCount, 0);
  assert.equal(renderer.frame, 0);
  assert.equal(renderer.lastDrawAt, null);
  canvas.dispatch('wheel', { deltaY: 1 });
  assert.equal(frames.pendingCount, 0);
  assert.equal(draws(), 0);
});

test('buffers and the visible list keep their identity across frames', () => {
  const { renderer, frames, draws } = setup();
  renderer.loadDefault();
  renderer.setActive(true);
  const projected = renderer.geometry.map((record) => record.projected);
  const visible = renderer.visibleFaces;
  for (let i = 0; i < 200; i++) frames.run(i * INTERVAL_60);
  assert.equal(draws(), 100);
  assert.equal(renderer.visibleFaces, visible);
  renderer.geometry.forEach((record, i) => assert.equal(record.projected, projected[i]));
});

test('one transform and one copy per visible face', () => {
  const { renderer, canvas } = setup();
  renderer.loadDefault();
  const ctx = canvas.getContext('2d');
  ctx.calls.length = 0;
  renderer.draw();
  const count = (name) => ctx.calls.filter((call) => call[0] === name).length;
  const visible = renderer.visibleFaces.length;
  assert.ok(visible > 0 && visible < renderer.geometry.length);
  assert.equal(count('drawImage'), visible);
  assert.equal(count('setTransform'), visible + 1);
  assert.deepEqual(ctx.calls.at(-1), ['setTransform', 1, 0, 0, 1, 0, 0]);
  assert.equal(ctx.imageSmoothingEnabled, false);
  for (const call of ctx.calls.filter((c) => c[0] === 'drawImage')) assert.equal(call[1], renderer.atlas);
});

test('view limits: wheel zoom, vertical drag and double click', () => {
  const { renderer, canvas } = setup();
  const wheel = canvas.dispatch('wheel', { deltaY: -100000 });
  assert.equal(wheel.defaultPrevented, true);
  assert.equal(renderer.zoom, 10);
  canvas.dispatch('wheel', { deltaY: 100000 });
  assert.equal(renderer.zoom, 4.5);
  canvas.dispatch('pointermove', { clientX: 50, clientY: 50 });
  assert.equal(renderer.pitch, -0.12, 'no change without a drag');
  canvas.dispatch('pointerdown', { clientX: 0, clientY: 0, pointerId: 1 });
  canvas.dispatch('pointermove', { clientX: 10, clientY: 1000 });
  assert.equal(renderer.pitch, 0.55);
  assert.ok(Math.abs(renderer.angle - (-0.45 + 0.18)) < 1e-12);
  canvas.dispatch('pointermove', { clientX: 10, clientY: -1000 });
  assert.equal(renderer.pitch, -0.8);
  canvas.dispatch('pointerup');
  canvas.dispatch('dblclick');
  assert.deepEqual([renderer.angle, renderer.pitch, renderer.zoom], [-0.45, -0.12, 9.6]);
});

const registerTexture = (url, pixels) => FakeImage.textures.set(url, pixels);
const image = (url) => FakeImage.created.filter((i) => i.url === url);

test('loads: overtaking, joining, the shown texture, wrong sizes', async () => {
  const { renderer } = setup();
  const slim = texture(64, 64, (x, y) => [10, 20, 30, (x === 54 || x === 55) && (y === 20 || y === 31) ? 0 : 255]);
  registerTexture('/a.png', texture(64, 64));
  registerTexture('/slim.png', slim);
  registerTexture('/big.png', texture(128, 128));
  registerTexture('/legacy.png', texture(64, 32));

  // Two loads in a row: the first resolves false, only the second shows.
  const first = renderer.load('/a.png');
  const second = renderer.load('/slim.png', 'auto');
  assert.equal(renderer.load('/slim.png', 'auto'), second, 'an equal load joins the one in flight');
  image('/slim.png')[0].finish();
  image('/a.png')[0].finish();
  assert.equal(await first, false);
  assert.equal(await second, true);
  assert.equal(renderer.model, 'slim');
  assert.equal(renderer.source.width, 64);
  assert.equal(image('/a.png')[0].crossOrigin, 'anonymous');

  // The texture already shown: true at once, no new image.
  const created = FakeImage.created.length;
  assert.equal(await renderer.load('/slim.png', 'auto'), true);
  assert.equal(FakeImage.created.length, created);
  // Another model is another key.
  const asClassic = renderer.load('/slim.png', 'default');
  image('/slim.png').at(-1).finish();
  assert.equal(await asClassic, true);
  assert.equal(renderer.model, 'default');

  // loadDefault during a load makes it resolve false.
  const overtaken = renderer.load('/a.png');
  renderer.loadDefault();
  image('/a.png').at(-1).finish();
  assert.equal(await overtaken, false);
  assert.equal(renderer.textureKey, 'default');

  // 128×128 is refused; the texture on screen stays.
  const source = renderer.source;
  const big = renderer.load('/big.png');
  image('/big.png')[0].finish();
  await assert.rejects(big, { message: 'Скин должен быть PNG размером 64×64 или 64×32' });
  assert.equal(renderer.source, source);
  const missing = renderer.load('/missing.png');
  image('/missing.png')[0].finish();
  await assert.rejects(missing, { message: 'Не удалось загрузить скин' });
  assert.equal(renderer.source, source);
  assert.equal(renderer.loading, null);

  // A legacy texture stays classic with "auto".
  const legacy = renderer.load('/legacy.png', 'auto');
  image('/legacy.png')[0].finish();
  assert.equal(await legacy, true);
  assert.equal(renderer.model, 'default');
  assert.equal(renderer.headLayerVisible, false);

  // An overtaken load that fails resolves false instead of failing.
  const failing = renderer.load('/missing.png');
  renderer.clear();
  image('/missing.png').at(-1).finish();
  assert.equal(await failing, false);
  assert.equal(renderer.image, null);
  await flush();
});

test('clear forgets the texture, stops and blanks', () => {
  const { renderer, canvas, frames } = setup();
  renderer.loadDefault();
  renderer.setActive(true);
  frames.run(0);
  const ctx = canvas.getContext('2d');
  assert.ok(ctx.calls.some((call) => call[0] === 'drawImage'), 'the figure is drawn');
  // The fake canvas paints no transformed copies: leave something to blank.
  ctx.fillStyle = '#102030';
  ctx.fillRect(0, 0, 10, 10);
  ctx.setTransform(2, 0, 0, 2, 5, 5);
  renderer.clear();
  assert.equal(frames.pendingCount, 0);
  assert.ok(canvas.pixels.data.every((value) => value === 0));
  assert.deepEqual([renderer.source, renderer.atlas, renderer.headLayerVisible, renderer.geometry.length], [null, null, false, 0]);
  renderer.loadDefault();
  assert.equal(renderer.textureKey, 'default');
  assert.equal(frames.pendingCount, 1, 'an active renderer starts again with a texture');
});

test('atlas: six shaded copies of the texture', () => {
  const { renderer } = setup();
  renderer.loadDefault();
  const atlas = renderer.atlas;
  assert.deepEqual([atlas.width, atlas.height], [64, 384]);
  assert.deepEqual(atlas.pixel(9, 10), [241, 241, 241, 255]);
  assert.deepEqual(atlas.pixel(9, 10 + 64), [173, 173, 173, 255]);
  assert.deepEqual(atlas.pixel(9, 10 + 4 * 64), [255, 255, 255, 255]);
  assert.equal(renderer.detectSlim(), false);
});

test('the default head: skin, hair, eyes and mouth; the hat adds nothing', () => {
  const source = defaultSkinTexture(fakeDocument);
  const hex = (rgba) => '#' + rgba.slice(0, 3).map((v) => v.toString(16).padStart(2, '0')).join('');
  for (const hat of [false, true]) {
    const head = new FakeCanvas(32, 32);
    paintSkinHead(head, source, hat);
    const cell = (tx, ty) => {
      const colours = new Set();
      for (let y = 0; y < 4; y++) for (let x = 0; x < 4; x++) colours.add(hex(head.pixel(tx * 4 + x, ty * 4 + y)));
      return [...colours].join(' ');
    };
    assert.equal(cell(1, 2), '#f1f1f1');
    assert.equal(cell(7, 2), '#f1f1f1');
    assert.equal(cell(2, 2), '#4169a1');
    assert.equal(cell(6, 2), '#4169a1');
    assert.equal(cell(0, 0), '#3b241a');
    assert.equal(cell(3, 6), '#6f3d2c');
    assert.equal(cell(0, 7), '#b87955');
  }
  const blank = new FakeCanvas(8, 8);
  blank.getContext('2d').fillRect(0, 0, 8, 8);
  paintSkinHead(blank, null);
  assert.ok(blank.pixels.data.every((value) => value === 0), 'no source: cleared');
});
