// The real launcher showing the built interface from the stand-in local
// server: `main` appears only once the page's ready report went through, and
// the page's drawn title bar minimises `main` through the real bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { builtInterface, replyTo } from './interface-support.mjs';
import {
  cleanup, clientWindows, control, mainShown, prepare, readyPort, requests, run, screenshot, start, windowState,
} from './startup-support.mjs';

// A few status polls before the interface is ready leave time to hold the
// page's first ready report before `main` is even opened.
const warmingUp = (n) => Array.from({ length: n }, () => ({ body: { phase: 'checking', ready: false } }));

function scenario(extra = {}) {
  const site = builtInterface();
  return {
    ui: { dir: site.dir },
    startupStatus: {
      replies: [...warmingUp(4), { body: { phase: 'ready', ready: true, releaseId: site.releaseId } }],
    },
    ...extra,
  };
}

async function size(id) {
  const { stdout } = await run('xwininfo', ['-id', id]);
  return { width: Number(stdout.match(/Width: (\d+)/)[1]), height: Number(stdout.match(/Height: (\d+)/)[1]) };
}

test('main is mapped only after the held ready report goes through', async () => {
  const site = builtInterface();
  const proc = start(prepare(scenario()));
  try {
    const port = await readyPort(proc);
    await control(port, 'fixture', { route: 'POST /api/ui/ready', times: 1, hold: true });

    const report = await waitFor(() => requests(proc, '/api/ui/ready')[0], 60000, 'the ready report');
    assert.deepEqual(JSON.parse(report.body), { releaseId: site.releaseId });
    assert.equal(report.headers['content-type'], 'application/json');

    // Held: the splash stays and `main` is not mapped, poll after poll.
    const statusPolls = () => requests(proc, '/api/ui/startup-status').filter((r) => r.id > report.id).length;
    for (let seen = statusPolls(); seen < 2; seen = statusPolls()) {
      const roles = (await clientWindows()).map((w) => w.role);
      assert.ok(roles.includes('startup'), `splash mapped while held: ${roles}`);
      assert.ok(!roles.includes('main'), `main not mapped while held: ${roles}`);
    }
    assert.equal(replyTo(proc, report), undefined, 'the report is still held');
    await control(port, 'release', { route: 'POST /api/ui/ready' });

    // From now on, whenever `main` is mapped the report has been answered.
    await waitFor(async () => {
      const roles = (await clientWindows()).map((w) => w.role);
      if (roles.includes('main')) {
        assert.equal(replyTo(proc, report)?.status, 200, 'main mapped before the report was answered');
      }
      return roles.length === 1 && roles[0] === 'main';
    }, 60000, 'main shown and the splash gone');
    assert.equal(requests(proc, '/api/ui/ready').length, 1, 'one report: the held one was not given up');
  } finally {
    await cleanup(proc);
  }
});

test('main shows the real page, and its minimise button iconifies main', async () => {
  const proc = start(prepare(scenario()));
  try {
    const main = await mainShown(proc);
    // A page taller than the window while it loaded hidden must not grow it.
    assert.deepEqual(await size(main.id), { width: 1180, height: 780 });
    await screenshot(main.id, 'interface-launcher-main.png');
    assert.equal(await windowState(main.id), 'normal');
    // The title bar is the splash's: the minimise button sits 56 px from the right edge.
    await run('xdotool', ['mousemove', '--window', main.id, String(1180 - 56), '12', 'click', '1']);
    await waitFor(async () => (await windowState(main.id)) === 'iconic', 15000, 'main iconified');
    assert.equal(proc.child.exitCode, null, proc.out.stderr);
  } finally {
    await cleanup(proc);
  }
});
