// The real launcher's main window, which always loads its page hidden, with
// the build list failing from the start: news and servers are drawn anyway.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { HARNESS_PAGES, builtInterface } from './interface-support.mjs';
import { control, keepingOnFailure, mainShown, prepare, readyPort, screenshot, start } from './startup-support.mjs';

test('main with a failing build list at start shows news and servers', async () => {
  const failing = { route: 'GET /api/profiles', status: 500, body: { error: 'Сервис сборок недоступен' }, times: 100 };
  const proc = start(
    prepare({
      ui: { dir: builtInterface().dir, driver: path.join(HARNESS_PAGES, 'content-driver.mjs') },
      // The ready report waits until the page has loaded everything while hidden.
      scripts: [failing, { route: 'POST /api/ui/ready', hold: true }],
    }),
  );
  await keepingOnFailure(proc, async () => {
    const port = await readyPort(proc);
    const replied = (p) => {
      const events = proc.events();
      return events.some((r) => r.type === 'request' && r.path === p && events.some((e) => e.type === 'reply' && e.id === r.id));
    };
    const reports = () => proc.events().filter((e) => e.type === 'page-report').map((e) => e.report);
    await waitFor(
      () => replied('/api/profiles') && replied('/api/content') && proc.events().some((e) => e.type === 'held'),
      60000,
      'builds, content and the held ready report',
    );
    const begun = await waitFor(() => reports().find((r) => r.kind === 'loaded'), 60000, 'the page load report');
    assert.equal(begun.hidden, true, 'main loads its page hidden');
    await control(port, 'release', { route: 'POST /api/ui/ready' });
    const main = await mainShown(proc);
    const drawn = await waitFor(() => {
      const failed = reports().find((r) => r.kind === 'driver-error');
      if (failed) throw new Error(failed.error);
      return reports().find((r) => r.kind === 'content');
    }, 120000, 'the content report');
    await screenshot(main.id, 'main-build-list-failed-launcher.png');
    assert.equal(drawn.detail, 'Сервис сборок недоступен');
    assert.equal(drawn.news, 2, JSON.stringify(drawn));
    assert.ok(drawn.servers > 0, JSON.stringify(drawn));
    assert.match(drawn.serverCount, /^Серверов: [1-9]\d*$/);
  });
});
