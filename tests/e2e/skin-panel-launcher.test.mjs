// The skin panel in the real launcher: in main's web view (WebKitGTK) a
// driver signs in to the stand-in's remote world through the page's form and
// opens the panel from the badge; the figure draws and turns.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { HARNESS_PAGES, WEB_SOURCES, builtInterface } from './interface-support.mjs';
import { driverReport, keepingOnFailure, mainShown, prepare, screenshot, start } from './startup-support.mjs';

test('signed in, the badge opens "Внешность" in main and the figure draws and turns', async () => {
  const proc = start(
    prepare({
      world: 'remote',
      ui: {
        dir: builtInterface().dir,
        sources: WEB_SOURCES,
        driver: path.join(HARNESS_PAGES, 'skin-panel-driver.mjs'),
      },
    }),
  );
  await keepingOnFailure(proc, async () => {
    const main = await mainShown(proc);
    const report = await driverReport(proc, 'skin-panel', 90000);
    assert.equal(report.error, undefined, report.error);
    assert.equal(report.panelShown, true);
    assert.equal(report.title, 'Внешность');
    assert.equal(report.playerName, 'Alex_Stone');
    assert.ok(report.firstPainted > 2000, `painted pixels: ${report.firstPainted}`);
    assert.equal(report.changed, true, 'a later frame differs: the figure turns');
    assert.ok(report.headPainted > 0, 'the badge shows the head');
    assert.equal(report.model, 'Slim', "the world's own skin is slim");
    const skinReads = proc.events().filter((e) => e.type === 'request' && e.path === '/api/account/skin');
    assert.ok(skinReads.length >= 1);
    await screenshot(main.id, 'skin-panel-main.png');
  });
});
