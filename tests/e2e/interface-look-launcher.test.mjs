// The styled main screen in the real launcher's web view, kept beside the
// Chromium screenshots to catch differences of the desktop web engine.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { builtInterface } from './interface-support.mjs';
import { SOURCE_DIR } from './splash-support.mjs';
import { cleanup, mainShown, prepare, screenshot, start } from './startup-support.mjs';

test('the main window shows the styled interface with its own fonts', async () => {
  const driver = path.join(SOURCE_DIR, 'tests/e2e/interface-pages/hero-layout-driver.mjs');
  const proc = start(prepare({ ui: { dir: builtInterface().dir, driver } }));
  try {
    const main = await mainShown(proc);
    const fonts = () =>
      proc.events().filter((e) => e.type === 'request' && /\.(woff2?|ttf|otf)$/.test(e.path)).map((e) => e.path);
    // The page's text is Cyrillic and Latin, so both Manrope files come.
    await waitFor(() => ['/fonts/manrope-cyrillic.woff2', '/fonts/manrope-latin.woff2'].every((f) => fonts().includes(f)), 60000, 'Manrope served');
    // The two-line title with the build's pills still ends above the launch panel.
    const layout = await waitFor(() => {
      const reports = proc.events().filter((e) => e.type === 'page-report').map((e) => e.report);
      const failed = reports.find((r) => r.kind === 'driver-error');
      if (failed) throw new Error(failed.error);
      return reports.find((r) => r.kind === 'hero-layout');
    }, 60000, 'the hero layout');
    assert.ok(layout.text <= layout.hero + 0.5 && layout.text <= layout.panel + 0.5, JSON.stringify(layout));
    const shot = await screenshot(main.id, 'interface-main-launcher-1180x780.png');
    // The PNG header's width and height: the window kept the design size.
    const png = readFileSync(shot);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1180, 780]);
    assert.deepEqual(
      fonts().filter((path) => !/^\/fonts\/manrope-[a-z-]+\.woff2$/.test(path)),
      [],
      'no other font requested',
    );
    const missing = proc.events().filter((e) => e.type === 'not-found').map((e) => e.path);
    assert.deepEqual(missing, []);
  } finally {
    await cleanup(proc);
  }
});
