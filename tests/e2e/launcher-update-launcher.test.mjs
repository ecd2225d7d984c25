// The real launcher's own page updating it: the test-key launcher with the
// stand-in serving the built site, and the update service over TLS. The page
// checks by itself, shows the download in the hero, and installs once
// nothing is busy.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { builtInterface } from './interface-support.mjs';
import { mainShown, screenshot } from './startup-support.mjs';
import { finish, installerBytes, launchTestkey, publish, updateServiceForFile } from './launcher-update-support.mjs';

const { root, service } = updateServiceForFile('launcher-update-page-');

test('the page checks after start, shows the download, and installs with nothing busy', async () => {
  // Slow enough that the download lasts a few seconds.
  publish(service, 'page.bin', installerBytes(), { rateBytesPerSec: 500000 });
  const dir = fs.mkdtempSync(path.join(root, 'run-'));
  const run = launchTestkey(service, dir, { ui: { dir: builtInterface().dir } });
  let keep = false;
  try {
    const main = await mainShown(run);
    const page = await waitFor(() => run.events().find((e) => e.type === 'request' && e.path === '/'), 60000, 'the page request');
    assert.ok(page);
    await waitFor(() => service.events().some((e) => String(e.path).startsWith('/v1/updater/')), 60000, 'the release check');
    // Progress comes per finished part: once the short last part is in, the
    // hero's panel shows a percentage while the others still run.
    await waitFor(
      () => service.events().some((e) => e.path === '/page.bin' && e.bytesSent > 1000000),
      60000,
      'a finished part',
    );
    await screenshot(main.id, 'launcher-update-download.png');
    await waitFor(
      () => run.events().some((e) => e.type === 'request' && e.method === 'POST' && e.path === '/api/launcher-update/claim'),
      120000,
      'the claim',
    );
    const marker = await waitFor(() => fs.existsSync(run.marker) && fs.readFileSync(run.marker, 'utf8'), 60000, 'installer marker');
    assert.match(marker, /^args:--quiet$/m);
    const { code } = await waitFor(() => run.child.exitCode !== null && { code: run.child.exitCode }, 60000, 'launcher exit');
    assert.equal(code, 0, run.out.stderr);
  } catch (error) {
    keep = true;
    throw error;
  } finally {
    await finish(run);
    if (keep && process.env.MYRELBROOK_BINARY_DIR) {
      const kept = path.join(process.env.MYRELBROOK_BINARY_DIR, 'test-artifacts');
      fs.mkdirSync(kept, { recursive: true });
      fs.copyFileSync(path.join(dir, 'standin-log.jsonl'), path.join(kept, 'launcher-update-page-standin.jsonl'));
    }
  }
});
