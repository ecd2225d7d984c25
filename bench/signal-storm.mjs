// Runs the signal storm (tests/e2e/signal-storm-support.mjs) and prints its
// table, one per mode. Arguments: tries (per mode), tries at once, mode
// (default, ignoring or both). Exits 1 when a try went wrong.
import { MODES, runStorm, stormPlan, stormTable } from '../tests/e2e/signal-storm-support.mjs';

const tries = Number(process.argv[2] ?? 200);
const atOnce = Number(process.argv[3] ?? 4);
const modeArg = process.argv[4] ?? 'both';
const modes = modeArg === 'both' ? MODES : [modeArg];
for (const mode of modes) {
  if (!MODES.includes(mode)) {
    console.error(`signal storm: unknown mode ${mode}; one of ${MODES.join(', ')} or both`);
    process.exit(2);
  }
}

let badTotal = 0;
for (const mode of modes) {
  const started = Date.now();
  let done = 0;
  const bad = [];
  const results = await runStorm(stormPlan(tries, mode), {
    concurrency: atOnce,
    onTry: (r, faults) => {
      done += 1;
      if (faults.length) {
        bad.push(r);
        console.log(`${mode} try ${done}: ${r.kind}, ${r.delayMs} ms: ${faults.join('; ')} (kept in ${r.dir})`);
      } else if (done % 20 === 0) {
        console.log(`${mode}: ${done} of ${tries} tries`);
      }
    },
  });
  const rows = stormTable(results);
  const header = Object.keys(rows[0]);
  const widths = header.map((h) => Math.max(h.length, ...rows.map((r) => String(r[h]).length)));
  const line = (cells) => cells.map((c, i) => String(c).padStart(i === 0 ? 0 : widths[i]).padEnd(widths[i])).join('  ');
  console.log(`signal storm, ${mode} start: ${tries} tries, ${atOnce} at once, busy loops on every core, ${Math.round((Date.now() - started) / 1000)} s`);
  console.log(line(header));
  for (const r of rows) console.log(line(header.map((h) => r[h] ?? '-')));
  if (bad.length) console.log(`${mode} start: ${bad.length} bad tries`);
  badTotal += bad.length;
}
if (badTotal) process.exit(1);
