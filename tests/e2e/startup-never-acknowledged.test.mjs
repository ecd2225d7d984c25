// The slow one (about a minute at the real timings): an interface release
// that is never acknowledged is rolled back and retried, four attempts in all.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { HEX32, cleanup, prepare, requests, start } from './startup-support.mjs';

test('never acknowledged: four pages, four fail-startup and reject requests, then the failure', async () => {
  const proc = start(prepare({ startupStatus: { acknowledge: 'never' } }));
  try {
    await waitFor(() => {
      if (proc.child.exitCode !== null) throw new Error(proc.out.stderr);
      return proc.out.stderr.includes('Лог:');
    }, 240000, 'start-up failure');
    assert.equal(
      proc.out.stderr,
      `Myrelbrook Launcher startup failed: Не удалось открыть встроенный интерфейс лаунчера\n\nЛог: ${proc.dir}/logs/native-startup.log\n`,
    );
    const pages = proc.events().filter((e) => e.type === 'page');
    assert.equal(pages.length, 4);
    for (const p of pages) assert.match(p.uiSession, HEX32);
    assert.equal(new Set(pages.map((p) => p.uiSession)).size, 4);
    const chain = ['standin-1', 'standin-previous-1', 'standin-previous-2', 'standin-previous-3'];
    const bodies = (p) => requests(proc, p).map((r) => JSON.parse(r.body).releaseId);
    assert.deepEqual(bodies('/api/ui/fail-startup'), chain);
    assert.deepEqual(bodies('/api/ui/reject'), chain);
  } finally {
    await cleanup(proc);
  }
});
