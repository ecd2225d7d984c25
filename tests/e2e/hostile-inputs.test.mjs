// The real launcher against a misbehaving local server and a broken data
// folder: memory stays bounded, failures are shown, and it still closes with 0.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import {
  cleanup, clientWindows, control, mainShown, prepare, readyPort, run, start, windowStates, within,
} from './startup-support.mjs';

const FAILED_TITLE = 'Myrelbrook Launcher — ошибка запуска';
const HIDDEN = '_NET_WM_STATE_HIDDEN';
const MIB = 1024 * 1024;

// Resident memory of a process in bytes.
function residentBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+) kB$/m)[1]) * 1024;
}

test('a million readiness lines after start-up leave the launcher\'s memory where it was', async () => {
  const proc = start(prepare({ output: { readyOnSignal: 1000000 } }));
  try {
    const port = await readyPort(proc);
    const main = await mainShown(proc);
    const standin = proc.events().find((e) => e.type === 'start').pid;
    const before = residentBytes(proc.child.pid);

    process.kill(standin, 'SIGUSR2');
    await waitFor(() => proc.events().some((e) => e.type === 'ready-flood-done'), 300000, 'flood written');
    // A marker behind the flood: once main reacts, every line before it was read.
    await control(port, 'stdout', { line: 'MYRELBROOK_GAME_START' });
    await waitFor(async () => (await windowStates(main.id)).includes(HIDDEN), 120000, 'marker after the flood');
    const after = residentBytes(proc.child.pid);
    assert.ok(after - before < 8 * MIB, `resident memory grew by ${((after - before) / MIB).toFixed(1)} MiB`);

    await run('wmctrl', ['-i', '-c', main.id]);
    assert.deepEqual(await within(proc.exited, 40000, 'exit after close'), { code: 0, signal: null });
  } finally {
    await cleanup(proc);
  }
});

test('settings.json pointing at /dev/zero fails the start-up at once; closing the splash exits 0', async () => {
  const setup = prepare();
  // A portable folder with an earlier nested data folder: preparing it reads settings.json.
  fs.mkdirSync(path.join(setup.dir, 'app.myrelbrook.launcher'));
  fs.symlinkSync('/dev/zero', path.join(setup.dir, 'settings.json'));
  const proc = start(setup);
  try {
    const splash = await waitFor(async () => {
      if (proc.child.exitCode !== null) throw new Error(proc.out.stderr);
      return (await clientWindows()).find((w) => w.role === 'startup' && w.name === FAILED_TITLE);
    }, 60000, 'failure title');
    await waitFor(() => proc.out.stderr.includes('not a regular file'), 20000, 'stderr');
    assert.match(proc.out.stderr, /^Myrelbrook Launcher startup failed: .*: not a regular file\n/);
    assert.ok(residentBytes(proc.child.pid) < 512 * MIB);
    assert.ok(!proc.events().some((e) => e.type === 'start'), 'the local server was never started');
    await run('wmctrl', ['-i', '-c', splash.id]);
    assert.deepEqual(await within(proc.exited, 40000, 'exit after close'), { code: 0, signal: null });
  } finally {
    await cleanup(proc);
  }
});
