// The real launcher's own page updating it: the test-key launcher with the
// stand-in serving the built site, and the update service over TLS. The page
// checks by itself, shows the download in the hero, and installs once
// nothing is busy.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { SOURCE_DIR } from './splash-support.mjs';
import { mainShown, screenshot } from './startup-support.mjs';
import { finish, installerBytes, launchTestkey, publish, startUpdateService } from './launcher-update-support.mjs';

const SITE = path.join(process.env.MYRELBROOK_BINARY_DIR ?? path.join(SOURCE_DIR, 'build'), 'web-site');
const root = fs.mkdtempSync(path.join(process.env.MYRELBROOK_TEST_TMP ?? os.tmpdir(), 'launcher-update-page-'));
let service;

before(async () => {
  service = await startUpdateService(root);
});

after(() => {
  service?.child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
});

test('the page checks after start, shows the download, and installs with nothing busy', async () => {
  // Slow enough that the download lasts a few seconds.
  publish(service, 'page.bin', installerBytes(), { rateBytesPerSec: 500000 });
  const dir = fs.mkdtempSync(path.join(root, 'run-'));
  const run = launchTestkey(service, dir, { ui: { dir: SITE } });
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
