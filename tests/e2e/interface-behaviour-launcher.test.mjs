// The real launcher's main window, which always loads its page hidden, with
// the build list failing from the start: news and servers are drawn anyway.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { HARNESS_PAGES, builtInterface } from './interface-support.mjs';
import { keepingOnFailure, mainShown, prepare, screenshot, start } from './startup-support.mjs';

test('main with a failing build list at start shows news and servers', async () => {
  const failing = { route: 'GET /api/profiles', status: 500, body: { error: 'Сервис сборок недоступен' }, times: 100 };
  const proc = start(
    prepare({
      ui: { dir: builtInterface().dir, driver: path.join(HARNESS_PAGES, 'content-driver.mjs') },
      scripts: [failing],
    }),
  );
  await keepingOnFailure(proc, async () => {
    const main = await mainShown(proc);
    const drawn = await waitFor(() => {
      const reports = proc.events().filter((e) => e.type === 'page-report').map((e) => e.report);
      const failed = reports.find((r) => r.kind === 'driver-error');
      if (failed) throw new Error(failed.error);
      return reports.find((r) => r.kind === 'content');
    }, 120000, 'the content report');
    await screenshot(main.id, 'main-build-list-failed-launcher.png');
    assert.equal(drawn.detail, 'Сервис сборок недоступен');
    assert.equal(drawn.news, 2, JSON.stringify(drawn));
    assert.ok(drawn.servers > 0, JSON.stringify(drawn));
    assert.match(drawn.serverCount, /^Серверов: [1-9]\d*$/);
  });
});
