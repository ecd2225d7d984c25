// A short signal storm against the real launcher (the full one with its table
// is bench/signal-storm.sh): SIGINT to the process group just after readiness,
// SIGTERM and SIGHUP at any moment from the spawn, with every core busy. Each
// try must end with exit code 0 and no signal death, leave nothing running,
// give a started server its shutdown line and name the signal in the log.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { runStorm, stormPlan, stormTable } from './signal-storm-support.mjs';

const TRIES = Number(process.env.MYRELBROOK_STORM_TRIES ?? 20);

test(`${TRIES} stop signals at random moments each end the launcher in order`, async () => {
  const bad = [];
  const results = await runStorm(stormPlan(TRIES), {
    onTry: (r, faults) => {
      if (faults.length) bad.push({ kind: r.kind, delayMs: r.delayMs, dir: r.dir, faults, stderr: r.stderr });
    },
  });
  console.table(stormTable(results));
  assert.equal(results.length, TRIES);
  assert.deepEqual(bad, []);
});
