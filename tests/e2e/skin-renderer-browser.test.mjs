// The skin renderer in Chromium on a harness page against the stand-in: head
// pixels, full draws against goldens, loads, the idle loop and the view limits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { browser, useChromium, windowFlag, withInterface } from './interface-support.mjs';
import { SOURCE_DIR } from './splash-support.mjs';
import { skinFixture } from '../../tools/local-server/skin-fixtures.mjs';

const GOLDENS = join(SOURCE_DIR, 'tests/e2e/skin-goldens');
const UPDATE_GOLDENS = process.env.MYRELBROOK_UPDATE_GOLDENS === '1';
// Software raster differs a little between Chromium versions, mostly on edges.
const TOLERANCE = 48;
const MAX_OFF_PIXELS = 0.005;
const FIXED_VIEW = { angle: 0.6, pitch: 0.25, zoom: 9.6, phase: 0.9 };

const fixtureUrl = (name) => `/api/player-skins/${skinFixture(name).sha256}.png`;
const SIZE_MESSAGE = 'Скин должен быть PNG размером 64×64 или 64×32';

useChromium();

const harness = (t, body, options = {}) =>
  withInterface(t, { browser, path: 'skin-renderer', ready: windowFlag('skinHarnessReady'), ...options }, body);

test('default head at 32×32: eyes and whites as 4×4 cells, the hat adds nothing', (t) =>
  harness(t, async ({ page }) => {
    const [plain, hat] = await page.evaluate(() => [window.skinHarness.defaultHead(32, false), window.skinHarness.defaultHead(32, true)]);
    assert.deepEqual(hat, plain, 'the default texture has no hat');
    const cell = (tx, ty) => {
      const colours = new Set();
      for (let y = 0; y < 4; y++) {
        for (let x = 0; x < 4; x++) {
          const at = ((ty * 4 + y) * 32 + tx * 4 + x) * 4;
          colours.add('#' + plain.slice(at, at + 3).map((v) => v.toString(16).padStart(2, '0')).join('') + `/${plain[at + 3]}`);
        }
      }
      return [...colours].join(' ');
    };
    const cases = [
      [1, 2, '#f1f1f1/255'],
      [7, 2, '#f1f1f1/255'],
      [2, 2, '#4169a1/255'],
      [6, 2, '#4169a1/255'],
      [0, 0, '#3b241a/255'],
      [3, 6, '#6f3d2c/255'],
    ];
    for (const [x, y, colour] of cases) assert.equal(cell(x, y), colour, `texel ${x},${y}`);
  }));

test('full draws match their goldens; a small turn does not', (t) =>
  harness(t, async ({ page }) => {
    mkdirSync(GOLDENS, { recursive: true });
    const cases = [
      ['classic', 'default'],
      ['slim', 'auto'],
      ['legacy', 'auto'],
    ];
    for (const [name, model] of cases) {
      const png = await page.evaluate(
        ({ url, model, view }) => window.skinHarness.drawFixed(url, model, view),
        { url: fixtureUrl(name), model, view: FIXED_VIEW },
      );
      const file = join(GOLDENS, `${name}.png`);
      if (UPDATE_GOLDENS || !existsSync(file)) {
        assert.ok(UPDATE_GOLDENS, `golden ${file} is missing: run with MYRELBROOK_UPDATE_GOLDENS=1`);
        writeFileSync(file, Buffer.from(png.split(',')[1], 'base64'));
      }
      const golden = `data:image/png;base64,${readFileSync(file).toString('base64')}`;
      const result = await page.evaluate(({ golden, tolerance }) => window.skinHarness.compareWith(golden, tolerance), {
        golden,
        tolerance: TOLERANCE,
      });
      assert.ok(result.over <= result.pixels * MAX_OFF_PIXELS, `${name}: ${JSON.stringify(result)}`);
      const model_ = await page.evaluate(() => window.skinHarness.renderer.model);
      assert.equal(model_, name === 'slim' ? 'slim' : 'default', `${name}: model`);

      // The comparison is strict enough to see the figure turned by 0.05 rad.
      await page.evaluate(
        ({ url, model, view }) => window.skinHarness.drawFixed(url, model, view),
        { url: fixtureUrl(name), model, view: { ...FIXED_VIEW, angle: FIXED_VIEW.angle + 0.05 } },
      );
      const turned = await page.evaluate(({ golden, tolerance }) => window.skinHarness.compareWith(golden, tolerance), {
        golden,
        tolerance: TOLERANCE,
      });
      assert.ok(turned.over > turned.pixels * MAX_OFF_PIXELS, `${name} turned: ${JSON.stringify(turned)}`);
    }
  }));

test('loads: overtaken loads, the shown texture, wrong sizes', (t) =>
  harness(
    t,
    async ({ page, standin }) => {
      const run = (script, arg) => page.evaluate(script, arg);
      const urls = { classic: fixtureUrl('classic'), slim: fixtureUrl('slim'), large: fixtureUrl('large'), legacy: fixtureUrl('legacy') };

      // Two loads in a row: only the second shows.
      const outcome = await run(async ({ classic, slim }) => {
        const { renderer } = window.skinHarness;
        const results = await Promise.all([renderer.load(classic), renderer.load(slim, 'auto')]);
        return { results, model: renderer.model, source: window.skinHarness.sourcePixels(), expected: await window.skinHarness.imagePixels(slim) };
      }, urls);
      assert.deepEqual(outcome.results, [false, true]);
      assert.equal(outcome.model, 'slim');
      assert.deepEqual(outcome.source, outcome.expected, 'the second texture is shown');

      // loadDefault during a load: that load resolves false.
      const overtaken = await run(async ({ classic }) => {
        const { renderer } = window.skinHarness;
        const loading = renderer.load(classic);
        renderer.loadDefault();
        return [await loading, renderer.textureKey];
      }, urls);
      assert.deepEqual(overtaken, [false, 'default']);

      // The same URL and model again: true, with no new image request.
      const first = await run(({ legacy }) => window.skinHarness.renderer.load(legacy, 'auto'), urls);
      assert.equal(first, true);
      const before = standin.requests(urls.legacy).length;
      const again = await run(({ legacy }) => window.skinHarness.renderer.load(legacy, 'auto'), urls);
      assert.equal(again, true);
      assert.equal(standin.requests(urls.legacy).length, before, 'no new image request');

      // 128×128: the size message, and the texture on screen stays.
      const refused = await run(async ({ large }) => {
        const { renderer } = window.skinHarness;
        const shown = window.skinHarness.sourcePixels();
        let message = null;
        try {
          await renderer.load(large);
        } catch (error) {
          message = error.message;
        }
        return { message, unchanged: JSON.stringify(shown) === JSON.stringify(window.skinHarness.sourcePixels()), headLayerVisible: renderer.headLayerVisible };
      }, urls);
      assert.deepEqual(refused, { message: SIZE_MESSAGE, unchanged: true, headLayerVisible: false });
    },
  ));

test('an inactive renderer and a hidden page draw nothing and keep no frame pending', async (t) => {
  await harness(t, async ({ page }) => {
    const state = () => page.evaluate(() => ({ draws: window.skinHarness.draws, pending: window.skinHarness.framesPending, frame: window.skinHarness.renderer.frame }));
    await page.evaluate(async () => {
      window.skinHarness.renderer.loadDefault();
      await window.skinHarness.frames(10);
    });
    assert.deepEqual(await state(), { draws: 0, pending: 0, frame: 0 }, 'inactive');
    // The same page, active: it draws.
    await page.evaluate(() => window.skinHarness.renderer.setActive(true));
    await page.waitForFunction(() => window.skinHarness.draws >= 2);
    await page.evaluate(async () => {
      window.skinHarness.renderer.setActive(false);
      await window.skinHarness.frames(3);
    });
    const stopped = await state();
    await page.evaluate(() => window.skinHarness.frames(10));
    assert.deepEqual(await state(), stopped, 'nothing more after stopping');
    assert.equal(stopped.pending, 0);
  });

  // A hidden document, simulated before the page's scripts run.
  const hidden = async ({ page }) => {
    await page.evaluate(async () => {
      window.skinHarness.renderer.loadDefault();
      window.skinHarness.followVisibility();
      await window.skinHarness.frames(10);
    });
    const result = await page.evaluate(() => ({ hidden: document.hidden, draws: window.skinHarness.draws, pending: window.skinHarness.framesPending }));
    assert.deepEqual(result, { hidden: true, draws: 0, pending: 0 });
  };
  await harness(t, async (opened) => {
    await opened.page.addInitScript(() => {
      Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => true });
      Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => 'hidden' });
    });
    await opened.page.reload({ waitUntil: 'load' });
    await opened.page.waitForFunction(() => window.skinHarnessReady === true);
    return hidden(opened);
  });
});

test('view limits with real wheel, drag and double click', (t) =>
  harness(t, async ({ page }) => {
    const view = () => page.evaluate(() => {
      const { angle, pitch, zoom } = window.skinHarness.renderer;
      return { angle, pitch, zoom };
    });
    // Inactive, so the idle turn does not move the angle between the steps.
    await page.evaluate(() => window.skinHarness.renderer.loadDefault());
    await page.mouse.move(180, 200);
    for (let i = 0; i < 5; i++) await page.mouse.wheel(0, -400);
    await page.waitForFunction(() => window.skinHarness.renderer.zoom === 10);
    const wheel = await page.evaluate(() => {
      const event = new WheelEvent('wheel', { deltaY: 1, cancelable: true });
      window.skinHarness.canvas.dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(wheel, true, 'the wheel does not scroll the page');
    for (let i = 0; i < 5; i++) await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => window.skinHarness.renderer.zoom === 4.5);

    await page.mouse.down();
    await page.mouse.move(200, 770, { steps: 5 });
    assert.equal((await view()).pitch, 0.55);
    await page.mouse.move(200, 2, { steps: 5 });
    assert.equal((await view()).pitch, -0.8);
    const turned = await view();
    assert.ok(Math.abs(turned.angle - (-0.45 + 0.018 * 20)) < 0.05, `angle ${turned.angle}`);
    await page.mouse.up();
    assert.equal(await page.evaluate(() => window.skinHarness.renderer.drag), false);

    await page.mouse.dblclick(180, 200);
    assert.deepEqual(await view(), { angle: -0.45, pitch: -0.12, zoom: 9.6 });
  }));
