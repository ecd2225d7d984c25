// The skin figure and the player heads in the real launcher: main's web view
// (WebKitGTK) runs the page's own modules through a driver, served by the
// stand-in beside the copied binary.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { SOURCE_DIR } from './splash-support.mjs';
import { cleanup, mainShown, prepare, screenshot, start } from './startup-support.mjs';

const SITE = path.join(process.env.MYRELBROOK_BINARY_DIR ?? path.join(SOURCE_DIR, 'build'), 'web-site');

test('the figure draws and turns in the web view; heads switch to real faces', async () => {
  const proc = start(
    prepare({
      ui: {
        dir: SITE,
        sources: path.join(SOURCE_DIR, 'web/src'),
        driver: path.join(SOURCE_DIR, 'tests/e2e/interface-pages/skin-driver.mjs'),
      },
    }),
  );
  let keep = false;
  try {
    const main = await mainShown(proc);
    const found = await waitFor(
      () => proc.events().find((e) => e.type === 'page-report' && e.report?.kind === 'skin-figure'),
      90000,
      'the driver report',
    );
    const report = found.report;
    assert.equal(report.error, undefined, report.error);
    assert.ok(report.firstPainted > 2000, `painted pixels: ${report.firstPainted}`);
    assert.equal(report.changed, true, 'a later frame differs: the figure turns');
    assert.notEqual(report.faces.steve, report.defaultFace, 'steve wears his skin');
    assert.notEqual(report.faces.Alex_Stone, report.defaultFace);
    assert.notEqual(report.faces.steve, report.faces.Alex_Stone);
    assert.equal(report.faces.Nobody_Here, report.defaultFace, 'an unknown player keeps the default face');
    await screenshot(main.id, 'skin-figure-main.png');
  } catch (error) {
    keep = true;
    throw error;
  } finally {
    await cleanup(proc, { keep });
  }
});
