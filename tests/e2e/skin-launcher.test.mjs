// The skin figure and the player heads in the real launcher: main's web view
// (WebKitGTK) runs the page's own modules through a driver, served by the
// stand-in beside the copied binary.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { HARNESS_PAGES, WEB_SOURCES, builtInterface } from './interface-support.mjs';
import { driverReport, keepingOnFailure, mainShown, prepare, screenshot, start } from './startup-support.mjs';

test('the figure draws and turns in the web view; heads switch to real faces', async () => {
  const proc = start(
    prepare({
      ui: {
        dir: builtInterface().dir,
        sources: WEB_SOURCES,
        driver: path.join(HARNESS_PAGES, 'skin-driver.mjs'),
      },
    }),
  );
  await keepingOnFailure(proc, async () => {
    const main = await mainShown(proc);
    const report = await driverReport(proc, 'skin-figure', 90000);
    assert.equal(report.error, undefined, report.error);
    assert.ok(report.firstPainted > 2000, `painted pixels: ${report.firstPainted}`);
    assert.equal(report.changed, true, 'a later frame differs: the figure turns');
    assert.notEqual(report.faces.steve, report.defaultFace, 'steve wears his skin');
    assert.notEqual(report.faces.Alex_Stone, report.defaultFace);
    assert.notEqual(report.faces.steve, report.faces.Alex_Stone);
    assert.equal(report.faces.Nobody_Here, report.defaultFace, 'an unknown player keeps the default face');
    await screenshot(main.id, 'skin-figure-main.png');
  });
});
