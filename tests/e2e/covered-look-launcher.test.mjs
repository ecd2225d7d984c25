// The skin panel and the settings screen over the main screen in the real
// launcher's web view (WebKitGTK): the preview canvas keeps to its box, and
// with the pointer resting on the server list nothing of the list (its
// overlay scrollbar included) shows through the panel's card or the settings
// screen. Pixels are compared with the list shown and hidden underneath.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { standinControls, waitFor } from '../../tools/local-server/testing.mjs';
import { HARNESS_PAGES, builtInterface } from './interface-support.mjs';
import { artifacts, keepingOnFailure, mainShown, prepare, readyPort, run, screenshot, start } from './startup-support.mjs';

const STEP = 'GET /api/look-step';
const SLACK = 0.5;
const STRAY_PIXELS = 12;

// Pixels that differ between two screenshots inside `region` ({left, top,
// right, bottom}), leaving out the `masks` (rectangles painted over in both).
// Edges drawn again may move a colour by a step or two; a scrollbar moves it
// by dozens, so smaller changes do not count. The difference image stays
// beside the screenshots.
async function differing(a, b, region, masks, name) {
  const x0 = Math.ceil(region.left);
  const y0 = Math.ceil(region.top);
  const crop = `${Math.floor(region.right) - x0}x${Math.floor(region.bottom) - y0}+${x0}+${y0}`;
  const draw = masks.flatMap((m) => [
    '-draw',
    `rectangle ${Math.floor(m.left) - 1},${Math.floor(m.top) - 1} ${Math.ceil(m.right) + 1},${Math.ceil(m.bottom) + 1}`,
  ]);
  const cut = async (file) => {
    const out = file.replace(/\.png$/, '-region.png');
    await run('convert', [file, '-fill', 'black', ...draw, '-crop', crop, '+repage', out]);
    return out;
  };
  const [ca, cb] = [await cut(a), await cut(b)];
  const diff = path.join(artifacts, `${name}-difference.png`);
  // compare exits 1 when the images differ; the count goes to standard error.
  const result = await run('compare', ['-metric', 'AE', '-fuzz', '3%', ca, cb, diff]).catch((error) => error);
  const count = Number(String(result.stderr).trim());
  assert.ok(Number.isFinite(count), `compare: ${result.stderr}`);
  return count;
}

test('over the main screen the skin preview keeps to its box and the server list shows through nothing', async (t) => {
  const proc = start(
    prepare({
      world: 'remote',
      ui: { dir: builtInterface().dir, driver: path.join(HARNESS_PAGES, 'covered-look-driver.mjs') },
      scripts: [{ route: STEP, hold: true, times: 1000 }],
    }),
  );
  await keepingOnFailure(proc, async () => {
    const port = await readyPort(proc);
    const standin = standinControls(`http://127.0.0.1:${port}`);
    const main = await mainShown(proc);
    const reported = (kind) =>
      waitFor(() => {
        const reports = proc.events().filter((e) => e.type === 'page-report').map((e) => e.report);
        const failed = reports.find((r) => r.kind === 'driver-error');
        if (failed) throw new Error(failed.error);
        return reports.find((r) => r.kind === kind);
      }, 90000, `the report ${kind}`);
    // Lets the driver take its next step once it waits for it.
    const proceed = async (name) => {
      await waitFor(async () => {
        const ids = new Set((await standin.held()).map((h) => h.id));
        return proc.events().some((e) => e.type === 'request' && e.path === '/api/look-step' && e.query === name && ids.has(e.id));
      }, 90000, `the driver waiting for ${name}`);
      await standin.release(STEP);
    };
    // The pointer comes to rest on the list, as a person's would.
    const restOn = async (r) => {
      const x = Math.round((r.left + r.right) / 2);
      const y = Math.round((r.top + r.bottom) / 2);
      for (const [dx, dy] of [[-8, -8], [-4, -4], [0, 0]]) {
        await run('xdotool', ['mousemove', '--window', main.id, String(x + dx), String(y + dy)]);
      }
    };

    const { list, overflows } = await reported('look-main');
    assert.equal(overflows, true, 'the list scrolls, so it has a scrollbar to show');
    await restOn(list);
    await screenshot(main.id, 'covered-main-pointer-on-list-launcher.png');

    await proceed('skin');
    const skin = await reported('look-skin');
    assert.deepEqual(skin.backing, [360, 400]);
    const { box, canvas, tag } = skin;
    t.diagnostic(`canvas ${canvas.width}×${canvas.height} at y ${canvas.top}, box ${box.width}×${box.height} at y ${box.top}, tag at y ${tag.top}`);
    const within = canvas.left >= box.left - SLACK && canvas.right <= box.right + SLACK && canvas.top >= box.top - SLACK;
    assert.ok(within, `canvas inside its box: ${JSON.stringify(skin)}`);
    assert.ok(canvas.bottom <= tag.top + SLACK, `canvas clear of the model tag: ${JSON.stringify(skin)}`);
    assert.ok(canvas.height >= 300 && canvas.width >= 270, `canvas fills its box: ${JSON.stringify(skin)}`);
    const withList = await screenshot(main.id, 'covered-skin-panel-launcher.png');
    await proceed('skin-without-list');
    await reported('look-skin-without-list');
    const withoutList = await screenshot(main.id, 'covered-skin-panel-without-list-launcher.png');
    // The figure turns, so its canvas is left out; so are the card's rounded
    // corners, where the dimmed main screen shows as it should.
    const { card, radius } = skin;
    const corners = [[card.left, card.top], [card.right - radius, card.top], [card.left, card.bottom - radius], [card.right - radius, card.bottom - radius]]
      .map(([left, top]) => ({ left, top, right: left + radius, bottom: top + radius }));
    const skinChanged = await differing(withList, withoutList, card, [canvas, ...corners], 'covered-skin-panel');

    await proceed('main');
    // Back on the main screen the list scrolls as before, from where it was.
    const again = await reported('look-main-again');
    assert.deepEqual({ scrollTop: again.scrollTop, overflow: again.overflow }, { scrollTop: 24, overflow: 'auto' });
    await restOn(list);
    await proceed('settings');
    const { screen } = await reported('look-settings');
    const settingsWithList = await screenshot(main.id, 'covered-settings-launcher.png');
    await proceed('settings-without-list');
    await reported('look-settings-without-list');
    const settingsWithoutList = await screenshot(main.id, 'covered-settings-without-list-launcher.png');
    const settingsChanged = await differing(settingsWithList, settingsWithoutList, screen, [], 'covered-settings');

    t.diagnostic(`changed pixels with the list hidden: skin panel card ${skinChanged}, settings ${settingsChanged}`);
    // The list's bar changes about 290 pixels (3 × 97); a repaint on a slow
    // machine has been seen to move a stray pixel or two.
    assert.ok(skinChanged <= STRAY_PIXELS && settingsChanged <= STRAY_PIXELS,
      `pixels that change when the list underneath is hidden: skin panel card ${skinChanged}, settings ${settingsChanged}`);
  });
});
