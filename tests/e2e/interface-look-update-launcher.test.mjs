// The look of two states in the real launcher's web view, each with a
// screenshot kept with the others: the settings screen's update panel after a
// failed update check (the update service's port refuses), the button and its
// error line in sight on the general tab at the window's size; and the main
// screen's server list fading the edge its rows run past.
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { HARNESS_PAGES, builtInterface } from './interface-support.mjs';
import { keepingOnFailure, mainShown, prepare, screenshot, start } from './startup-support.mjs';

// A loopback port that nothing listens on: taken, then given back.
async function refusingPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The driver's first report of `kind`; a driver error fails at once.
const driverReport = (proc, kind, what) =>
  waitFor(() => {
    const reports = proc.events().filter((e) => e.type === 'page-report').map((e) => e.report);
    const failed = reports.find((r) => r.kind === 'driver-error');
    if (failed) throw new Error(failed.error);
    return reports.find((r) => r.kind === kind);
  }, 90000, what);

test('after a failed update check the general tab shows the button and its error line', async () => {
  const driver = path.join(HARNESS_PAGES, 'update-error-driver.mjs');
  const port = await refusingPort();
  const proc = start(prepare({ ui: { dir: builtInterface().dir, driver } }), { MYRELBROOK_UPDATES_URL: `https://127.0.0.1:${port}` });
  await keepingOnFailure(proc, async () => {
    const main = await mainShown(proc);
    const layout = await driverReport(proc, 'update-error', 'the failed update check on the settings screen');
    assert.deepEqual(layout.view, { width: 1180, height: 780 });
    assert.equal(layout.buttonText, 'Повторить обновление');
    // The shell's own text (Russian, so shown as it is) names the refused connection.
    assert.match(layout.errorText, /^Не удалось проверить обновление: .*127\.0\.0\.1/);
    for (const what of ['button', 'error']) {
      const b = layout[what];
      assert.ok(b.top >= layout.visible.top - 0.5 && b.bottom <= layout.visible.bottom + 0.5, `${what}: ${JSON.stringify(layout)}`);
    }
    assert.ok(layout.error.left >= layout.button.right, `error beside the button: ${JSON.stringify(layout)}`);
    // The engine's overlay scrollbar may show for a moment where the tab scrolled.
    await screenshot(main.id, 'interface-settings-update-error-launcher-1180x780.png');
  });
});

test('the server list fades the edge its rows run past', async () => {
  const driver = path.join(HARNESS_PAGES, 'server-cue-driver.mjs');
  const proc = start(prepare({ ui: { dir: builtInterface().dir, driver } }));
  await keepingOnFailure(proc, async () => {
    const main = await mainShown(proc);
    const cue = await driverReport(proc, 'server-cue', 'the server list');
    assert.equal(cue.overflows, true, 'three servers run past the card at 1180 × 780');
    assert.deepEqual(cue.classes, ['cut-bottom']);
    assert.match(cue.mask, /linear-gradient/);
    await screenshot(main.id, 'interface-servers-cue-launcher-1180x780.png');
  });
});
