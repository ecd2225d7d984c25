// A short signal storm against the real launcher (the full one with its table
// is bench/signal-storm.sh), with every core busy, in both ways it may be
// started. Default: SIGINT to the process group just after readiness, SIGTERM
// and SIGHUP at any moment from the spawn. Started ignoring SIGINT and SIGHUP
// (a background job, nohup): one of those at a random moment, which it must
// outlive, then SIGTERM. Each try must end with exit code 0 and no signal
// death, leave nothing running, give a started server its shutdown line and
// name the stopping signal in the log.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { MODES, runStorm, stormPlan, stormTable } from './signal-storm-support.mjs';

const TRIES = Number(process.env.MYRELBROOK_STORM_TRIES ?? 16);

for (const mode of MODES) {
  test(`${mode} start: ${TRIES} signals at random moments each end the launcher in order`, async () => {
    const bad = [];
    const results = await runStorm(stormPlan(TRIES, mode), {
      onTry: (r, faults) => {
        if (faults.length) bad.push({ kind: r.kind, delayMs: r.delayMs, dir: r.dir, faults, stderr: r.stderr });
      },
    });
    console.table(stormTable(results));
    assert.equal(results.length, TRIES);
    assert.deepEqual(bad, []);
  });
}
