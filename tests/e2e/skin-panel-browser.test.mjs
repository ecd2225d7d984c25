// The skin panel in Chromium on a harness page (the real renderer and panel
// on the real markup) against the stand-in's remote world: opening from the
// badge, previews, uploads, resets, and the epochs with held replies.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { artifactPath, browser, useChromium, withInterface } from './interface-support.mjs';
import { waitFor } from '../../tools/local-server/testing.mjs';
import { skinFixture } from '../../tools/local-server/skin-fixtures.mjs';

const SKIN = '/api/account/skin';
const SIZE_MESSAGE = 'Скин должен быть PNG размером 64×64 или 64×32';
const STANDARD = 'Стив · стандартный скин';
const NO_FILE = 'Файл не выбран';
const fixtureUrl = (name) => `/api/player-skins/${skinFixture(name).sha256}.png`;

useChromium();

// The world's own skin as a classic texture whose face differs from the fixtures'.
const CLASSIC_OWN = { world: { skins: { skin: { texture: 'steve', model: 'default' } } } };

const harness = (t, body, { mode = 'remote', allowFailures = [], signIn = true } = {}) =>
  withInterface(
    t,
    { browser, world: mode, path: mode === 'local' ? 'skin-panel?mode=local' : 'skin-panel', allowFailures },
    async (opened) => {
      const { page, standin } = opened;
      await page.waitForFunction(() => window.skinPanelHarnessReady === true);
      if (mode === 'remote') await standin.control('fixture', CLASSIC_OWN);
      if (signIn) await page.evaluate(() => window.skinPanelHarness.signIn());
      const h = {
        view: () => page.evaluate(() => window.skinPanelHarness.view()),
        until: (predicate, arg) =>
          page.waitForFunction(predicate, arg, { timeout: 20000, polling: 25 }),
        snapshot: (selector) => page.evaluate((s) => window.skinPanelHarness.snapshot(s), selector),
        choose: (name, fixture) =>
          page.evaluate(({ name, url }) => window.skinPanelHarness.choose(name, url), { name, url: fixtureUrl(fixture) }),
        click: (selector) => page.evaluate((s) => window.skinPanelHarness.click(s), selector),
        // Waits until the panel shows the account's skin after opening.
        open: async () => {
          await h.click('#accountBadge');
          await h.until(() => !window.skinPanelHarness.view().panelHidden);
        },
        requests: (method, path = SKIN) => standin.requests(path).filter((e) => e.method === method),
        held: async () => (await standin.held()).map((h) => h.route),
      };
      return body({ ...opened, h });
    },
  );

const painted = (selector) => window.skinPanelHarness.snapshot(selector).painted > 0;

test('the badge opens the panel with a turning figure; drag, wheel and double click keep to their limits', (t) =>
  harness(t, async ({ page, h }) => {
    await h.open();
    assert.equal(await page.locator('#skinTitle').textContent(), 'Внешность');
    assert.equal(await page.locator('#skinPanel').isVisible(), true);
    await h.until(painted, '#skinPreview');
    await h.until(painted, '#accountSkin');
    const first = await h.snapshot('#skinPreview');
    await h.until((hash) => window.skinPanelHarness.snapshot('#skinPreview').hash !== hash, first.hash);
    const view = await h.view();
    assert.equal(view.active, true);
    assert.equal(view.hasSkin, true);
    assert.equal(view.model, 'Classic');
    await page.screenshot({ path: artifactPath('skin-panel-1180x780.png') });

    const box = await page.locator('#skinPreview').boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    await page.mouse.move(cx, cy);
    for (let i = 0; i < 5; i++) await page.mouse.wheel(0, -400);
    await h.until(() => window.skinPanelHarness.renderer.zoom === 10);
    for (let i = 0; i < 5; i++) await page.mouse.wheel(0, 400);
    await h.until(() => window.skinPanelHarness.renderer.zoom === 4.5);
    await page.mouse.down();
    await page.mouse.move(cx + 10, 775, { steps: 5 });
    assert.equal((await h.view()).pitch, 0.55);
    await page.mouse.move(cx + 20, 2, { steps: 5 });
    assert.equal((await h.view()).pitch, -0.8);
    await page.mouse.up();
    await page.mouse.dblclick(cx, cy);
    const reset = await h.view();
    assert.equal(reset.pitch, -0.12);
    assert.equal(reset.zoom, reset.initialZoom);
    // The idle turn goes on after the double click: the angle is only near its start.
    assert.ok(Math.abs(reset.angle + 0.45) < 0.3, `angle ${reset.angle}`);
  }));

test('choosing the slim PNG shows "Slim" and changes the badge head before anything is saved', (t) =>
  harness(t, async ({ h }) => {
    await h.open();
    await h.until(painted, '#accountSkin');
    await h.until(() => window.skinPanelHarness.view().model === 'Classic');
    const before = await h.snapshot('#accountSkin');
    await h.choose('slim.png', 'slim');
    await h.until(() => window.skinPanelHarness.view().model === 'Slim');
    await h.until((hash) => window.skinPanelHarness.snapshot('#accountSkin').hash !== hash, before.hash);
    const view = await h.view();
    assert.equal(view.formModel, 'slim');
    assert.equal(view.fileName, 'slim.png');
    assert.equal(view.saveDisabled, false);
    assert.equal(h.requests('PUT').length, 0);
  }));

test('saving sends the exact bytes with the chosen model; a 64×32 file goes as default', (t) =>
  harness(t, async ({ h }) => {
    await h.open();
    const cases = [
      ['slim', 'Slim', 'slim'],
      ['legacy', 'Classic', 'default'],
    ];
    for (const [fixture, tag, model] of cases) {
      const puts = h.requests('PUT').length;
      await h.choose(`${fixture}.png`, fixture);
      // The tag changes when the preview has loaded; the previous save left "Slim".
      await h.until(
        ({ tag, name }) => {
          const view = window.skinPanelHarness.view();
          return view.model === tag && view.fileName === name && view.formModel === (tag === 'Slim' ? 'slim' : 'default');
        },
        { tag, name: `${fixture}.png` },
      );
      await h.click('#skinForm button[type="submit"]');
      const put = await waitFor(() => h.requests('PUT')[puts], 20000, 'the upload');
      assert.deepEqual(put.body, { hex: skinFixture(fixture).png.toString('hex') }, fixture);
      assert.equal(put.headers['content-type'], 'application/octet-stream');
      assert.equal(put.headers['x-skin-model'], model);
      await h.until(
        () => {
          const view = window.skinPanelHarness.view();
          return view.fileName === 'Файл не выбран' && !view.deleteDisabled;
        },
      );
      const sha = skinFixture(fixture).sha256;
      await waitFor(() => h.requests('GET', '/api/account/skin.png').some((e) => e.query === `v=${sha}`), 20000, 'the new image');
      assert.equal((await h.view()).saveDisabled, true);
    }
  }));

test('a 32×32 file shows the size message and can still be sent; the server decides', (t) =>
  harness(
    t,
    async ({ h }) => {
      await h.open();
      await h.choose('small.png', 'small');
      await h.until((text) => window.skinPanelHarness.view().error === text, SIZE_MESSAGE);
      assert.equal((await h.view()).saveDisabled, false);
      await h.click('#skinForm button[type="submit"]');
      await waitFor(() => h.requests('PUT').length === 1, 20000, 'the upload');
      await h.until(() => window.skinPanelHarness.view().error === 'Неподдерживаемый размер скина');
      const view = await h.view();
      assert.equal(view.saveDisabled, false);
      assert.equal(view.fileName, 'small.png');
    },
    { allowFailures: [/^400 PUT \/api\/account\/skin$/] },
  ));

test('closing the panel after choosing a file brings the account’s own skin back on the badge', (t) =>
  harness(t, async ({ h }) => {
    await h.open();
    await h.until(() => window.skinPanelHarness.view().model === 'Classic');
    await h.until(painted, '#accountSkin');
    const own = await h.snapshot('#accountSkin');
    await h.choose('slim.png', 'slim');
    await h.until((hash) => window.skinPanelHarness.snapshot('#accountSkin').hash !== hash, own.hash);
    await h.click('#closeSkin');
    await h.until((hash) => window.skinPanelHarness.snapshot('#accountSkin').hash === hash, own.hash);
    const view = await h.view();
    assert.equal(view.panelHidden, true);
    assert.equal(view.active, false);
    assert.equal(view.model, 'Classic');
    assert.equal(view.fileName, NO_FILE);
    assert.equal(view.saveDisabled, true);
  }));

test('"Сбросить скин" sends DELETE; the standard figure returns and the button is disabled', (t) =>
  harness(t, async ({ h }) => {
    await h.open();
    await h.until(() => !window.skinPanelHarness.view().deleteDisabled);
    await h.click('#deleteSkin');
    await waitFor(() => h.requests('DELETE').length === 1, 20000, 'the reset');
    await h.until((text) => window.skinPanelHarness.view().empty === text, STANDARD);
    const view = await h.view();
    assert.equal(view.deleteDisabled, true);
    assert.equal(view.model, 'Classic');
    assert.equal(await h.requests('DELETE')[0].body, '');
    // The standard texture is procedural: its head is painted, nothing is fetched.
    assert.equal(await h.snapshot('#accountSkin').then((s) => s.painted > 0), true);
  }));

test('in local mode a badge click does nothing and the head stays hidden', (t) =>
  harness(
    t,
    async ({ page, h, standin }) => {
      await page.evaluate(() => window.skinPanelHarness.signIn('someone', 'x'));
      await h.click('#accountBadge');
      await page.evaluate(() => window.skinPanelHarness.panel.resetSkin());
      const view = await h.view();
      assert.equal(view.panelHidden, true);
      assert.equal(view.headHidden, true);
      assert.equal(view.hasSkin, false);
      assert.equal(standin.requests(SKIN).length, 0);
    },
    { mode: 'local', signIn: false },
  ));

test('a skin record with an empty url and a digest shows the standard skin', (t) =>
  harness(
    t,
    async ({ page, h, standin }) => {
      const record = { url: '', sha256: skinFixture('slim').sha256, model: 'slim' };
      await standin.control('fixture', { route: `GET ${SKIN}`, body: record, times: 2 });
      await page.evaluate(() => window.skinPanelHarness.signIn());
      await h.open();
      await waitFor(() => h.requests('GET').length === 2, 20000, 'the reads');
      await h.until((text) => window.skinPanelHarness.view().empty === text, STANDARD);
      const view = await h.view();
      assert.equal(view.model, 'Classic');
      assert.equal(standin.requests('/api/account/skin.png').length, 0);
    },
    { signIn: false },
  ));

test('a file name that looks like markup appears literally', (t) =>
  harness(t, async ({ h }) => {
    await h.open();
    await h.choose('<b>x</b>', 'classic');
    const view = await h.view();
    assert.equal(view.fileName, '<b>x</b>');
    assert.equal(view.fileNameChildren, 0);
  }));

test('a skin read released after a reset does not overwrite it', (t) =>
  harness(t, async ({ page, h, standin }) => {
    await h.open();
    await h.until(() => !window.skinPanelHarness.view().deleteDisabled);
    const own = { url: SKIN + '.png', sha256: skinFixture('slim').sha256, model: 'slim' };
    await standin.control('fixture', { route: `GET ${SKIN}`, body: own, hold: true });
    await page.evaluate(() => {
      window.skinPanelHarness.panel.refreshSkin();
    });
    await waitFor(async () => (await h.held()).length === 1, 20000, 'the held read');
    await h.click('#deleteSkin');
    await h.until((text) => window.skinPanelHarness.view().empty === text, STANDARD);
    const images = standin.requests('/api/account/skin.png').length;
    await standin.control('release');
    await h.until(() => window.skinPanelHarness.fetches.filter((f) => f.method === 'GET' && f.url === '/api/account/skin').every((f) => f.outcome === '200'));
    const view = await h.view();
    assert.equal(view.empty, STANDARD);
    assert.equal(view.model, 'Classic');
    assert.equal(view.deleteDisabled, true);
    assert.equal(standin.requests('/api/account/skin.png').length, images);
  }));

test('signing out during an upload aborts it, and nothing of it reaches the screen', (t) =>
  harness(t, async ({ page, h, standin }) => {
    await h.open();
    await h.choose('slim.png', 'slim');
    await h.until(() => window.skinPanelHarness.view().model === 'Slim');
    await standin.control('fixture', { route: `PUT ${SKIN}`, hold: true });
    await h.click('#skinForm button[type="submit"]');
    await waitFor(async () => (await h.held()).length === 1, 20000, 'the held upload');
    await page.evaluate(() => window.skinPanelHarness.signOut());
    await h.until(() => window.skinPanelHarness.fetches.some((f) => f.method === 'PUT' && f.outcome === 'AbortError'));
    // The stand-in sees the client go: the held upload never reaches its handler.
    await waitFor(async () => (await h.held()).length === 0, 20000, 'the upload gone');
    await h.until(() => window.skinPanelHarness.fetches.every((f) => f.outcome !== 'pending'));
    const view = await h.view();
    assert.equal(view.panelHidden, true);
    assert.equal(view.error, '');
    assert.equal(view.fileName, NO_FILE);
    assert.equal(view.model, 'Classic');
    assert.equal(view.empty, STANDARD);
    assert.equal(view.saveDisabled, true);
    assert.deepEqual(await page.evaluate(() => window.skinPanelHarness.authErrors), []);
  }));

test('only the latest mutation gives the buttons back', (t) =>
  harness(t, async ({ page, h, standin }) => {
    await h.open();
    await h.until(() => !window.skinPanelHarness.view().deleteDisabled);
    await standin.control('fixture', { route: `DELETE ${SKIN}`, hold: true });
    await h.click('#deleteSkin');
    await waitFor(async () => (await h.held()).length === 1, 20000, 'the held reset');
    // A new session starts an upload of its own while the old reset is held.
    await page.evaluate(() => window.skinPanelHarness.signOut());
    await page.evaluate(() => window.skinPanelHarness.signIn());
    await h.open();
    await h.choose('slim.png', 'slim');
    await h.until(() => window.skinPanelHarness.view().model === 'Slim');
    await standin.control('fixture', { route: `PUT ${SKIN}`, hold: true });
    await h.click('#skinForm button[type="submit"]');
    await waitFor(async () => (await h.held()).join() === `PUT ${SKIN}`, 20000, 'the held upload alone');
    // The old reset was aborted with its session; its end leaves the buttons alone.
    await h.until(() => window.skinPanelHarness.fetches.some((f) => f.method === 'DELETE' && f.outcome === 'AbortError'));
    let view = await h.view();
    assert.equal(view.saveDisabled, true);
    assert.equal(view.deleteDisabled, true);
    await standin.control('release', { route: `PUT ${SKIN}` });
    await h.until(() => !window.skinPanelHarness.view().deleteDisabled);
    view = await h.view();
    assert.equal(view.fileName, NO_FILE);
    assert.equal(view.saveDisabled, true);
  }));

test('the preview canvas is 360×400 and starts at zoom 9.6, so the wheel can zoom in and a double click comes back', (t) =>
  harness(t, async ({ page, h }) => {
    await h.open();
    const size = await page.evaluate(() => [document.querySelector('#skinPreview').width, document.querySelector('#skinPreview').height]);
    assert.deepEqual(size, [360, 400]);
    const view = await h.view();
    assert.equal(view.initialZoom, 9.6);
    assert.equal(view.zoom, 9.6);
    const box = await page.locator('#skinPreview').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -25);
    await h.until(() => window.skinPanelHarness.renderer.zoom > 9.6);
    await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
    await h.until(() => window.skinPanelHarness.renderer.zoom === 9.6);
  }));

// The preview canvas at each width band and the lower heights: inside the
// box's padding, above the model tag, its picture contained.
const PREVIEW_SIZES = [
  [1180, 780],
  [1180, 700],
  [1180, 600],
  [1000, 780],
  [900, 620],
  [700, 780],
];
test('the preview canvas stays inside its box and clear of the model tag at every size', (t) =>
  harness(t, async ({ page, h }) => {
    await h.open();
    for (const [width, height] of PREVIEW_SIZES) {
      await page.setViewportSize({ width, height });
      const g = await page.evaluate(() => {
        const rect = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
        const box = document.querySelector('.skin-preview');
        const style = getComputedStyle(box);
        const canvas = document.querySelector('#skinPreview');
        return {
          box: rect('.skin-preview'),
          inner: {
            left: box.getBoundingClientRect().left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft),
            right: box.getBoundingClientRect().right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight),
            top: box.getBoundingClientRect().top + parseFloat(style.borderTopWidth) + parseFloat(style.paddingTop),
          },
          canvas: rect('#skinPreview'),
          tag: rect('#skinModel'),
          fit: getComputedStyle(canvas).objectFit,
          backing: [canvas.width, canvas.height],
        };
      });
      const at = `${width}×${height}: ${JSON.stringify(g)}`;
      t.diagnostic(`${width}×${height}: canvas ${g.canvas.width}×${g.canvas.height} at y ${g.canvas.top}, box ${g.box.width}×${g.box.height} at y ${g.box.top}, tag at y ${g.tag.top}`);
      assert.ok(g.canvas.left >= g.inner.left - 0.5 && g.canvas.right <= g.inner.right + 0.5, `inside across, ${at}`);
      assert.ok(g.canvas.top >= g.inner.top - 0.5, `inside at the top, ${at}`);
      assert.ok(g.canvas.bottom <= g.tag.top + 0.5, `above the tag, ${at}`);
      assert.ok(Math.abs(g.canvas.width - (g.inner.right - g.inner.left)) <= 0.5, `as wide as the box, ${at}`);
      assert.ok(g.canvas.height >= 100, `some height, ${at}`);
      assert.equal(g.fit, 'contain', at);
      assert.deepEqual(g.backing, [360, 400], at);
      if (width === 1180 && height === 780) await page.screenshot({ path: artifactPath('skin-panel-preview-1180x780.png') });
    }
  }));
