// Ctrl+C typed into the terminal that runs scripts/run-launcher, as a person
// types it: the script runs in a pseudo-terminal of its own (util-linux
// `script`, essential on Debian), as the session's foreground job, with no
// DISPLAY, so it brings up its own X server and window manager. The interrupt
// character goes into the terminal at a few moments of the run; each time the
// script must end with 0 and the launcher's "exited with 0", leave nothing
// running and write no file into the home folder.
// MYRELBROOK_RUN_LAUNCHER names another copy of the script (in a tree of its
// own) to try; MYRELBROOK_CTRL_C_ROUNDS repeats the moments.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { builtInterface } from './interface-support.mjs';
import { MARKER, markedProcesses } from './signal-storm-support.mjs';
import { spawnCollecting, within } from './startup-support.mjs';

const SOURCE_DIR = process.env.MYRELBROOK_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const SCRIPT = process.env.MYRELBROOK_RUN_LAUNCHER ?? path.join(SOURCE_DIR, 'scripts', 'run-launcher');
const ROUNDS = Number(process.env.MYRELBROOK_CTRL_C_ROUNDS ?? 1);
const INTERRUPT = '\x03';

// When to type it: as the launcher starts, while its splash is up (the
// script's first screenshot is taken once the splash is mapped), and once
// `main` is shown.
const MOMENTS = [
  { name: 'as the launcher starts', reached: (run) => run.output().includes('run-launcher: headless on') },
  { name: 'while the splash is shown', reached: (run) => fs.existsSync(path.join(run.build, 'screenshots', 'screen-0001.png')) },
  { name: 'just after main is shown', reached: (run) => run.output().includes('run-launcher: main is shown') },
];

// A build folder of its own for each run (the script keeps its data root and
// screenshots there), with the built launcher and interface, and an empty home.
function prepareRun() {
  const dir = fs.mkdtempSync(path.join(process.env.MYRELBROOK_TEST_TMP ?? os.tmpdir(), 'run-launcher-'));
  const build = path.join(dir, 'build');
  const home = path.join(dir, 'home');
  fs.mkdirSync(build);
  fs.mkdirSync(home);
  const launcher = path.join(build, 'myrelbrook-launcher');
  try {
    fs.linkSync(process.env.MYRELBROOK_LAUNCHER, launcher);
  } catch {
    fs.copyFileSync(process.env.MYRELBROOK_LAUNCHER, launcher);
    fs.chmodSync(launcher, 0o755);
  }
  fs.symlinkSync(builtInterface().dir, path.join(build, 'web-site'));
  return { dir, build, home };
}

// Starts the script in a new pseudo-terminal: `script` makes its command the
// terminal's session leader and foreground job and copies what it reads on
// standard input into the terminal.
function startInTerminal({ build, home }, marker) {
  const root = path.dirname(path.dirname(SCRIPT));
  const env = { ...process.env, HOME: home, SHELL: '/bin/sh', BUILD_DIR: path.relative(root, build), [MARKER]: marker };
  // The defaults of these live in the home folder, which must stay clean.
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'STANDIN_SCENARIO', 'STANDIN_LOG']) {
    delete env[name];
  }
  const command = `exec '${SCRIPT.replaceAll("'", "'\\''")}'`;
  const launched = spawnCollecting('script', ['-qfec', command, '/dev/null'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  return { ...launched, build, output: () => launched.out.stdout + launched.out.stderr };
}

function filesUnder(dir) {
  return fs.readdirSync(dir, { recursive: true }).filter((name) => !fs.statSync(path.join(dir, name)).isDirectory());
}

const tries = [];
for (let round = 0; round < ROUNDS; round++) tries.push(...MOMENTS);

for (const [i, moment] of tries.entries()) {
  test(`Ctrl+C typed ${moment.name} stops the launcher and everything the script started (${i + 1}/${tries.length})`, async () => {
    const setup = prepareRun();
    const marker = randomBytes(8).toString('hex');
    const run = startInTerminal(setup, marker);
    let keep = true;
    try {
      await waitFor(() => {
        if (run.child.exitCode !== null) throw new Error(`the script ended before the moment:\n${run.output()}`);
        return moment.reached(run);
      }, 120000, moment.name);
      run.child.stdin.write(INTERRUPT);
      const exit = await within(run.exited, 60000, 'the script\'s exit').catch(() => {
        throw new Error(`the script did not end within 60 s of Ctrl+C:\n${run.output()}`);
      });
      run.child.stdin.end();
      // The server ends on its shutdown line and the web helpers with their
      // connection, each a moment after the launcher: give them that time.
      await waitFor(() => markedProcesses(marker).length === 0, 15000, 'the run\'s processes to end').catch(() => {});
      const left = markedProcesses(marker);
      for (const p of left) {
        try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
      }
      const output = run.output();
      assert.deepEqual(
        { exit, exitLine: output.match(/run-launcher: launcher exited with \d+/)?.[0] ?? null, left, homeFiles: filesUnder(setup.home) },
        { exit: { code: 0, signal: null }, exitLine: 'run-launcher: launcher exited with 0', left: [], homeFiles: [] },
        `what the terminal showed:\n${output}`,
      );
      keep = false;
    } finally {
      if (run.child.exitCode === null && run.child.signalCode === null) {
        run.child.kill('SIGKILL');
        await run.exited;
      }
      for (const p of markedProcesses(marker)) {
        try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
      }
      // A failed run keeps its folder (the launcher's logs, the screenshots) for a look.
      if (!keep) fs.rmSync(setup.dir, { recursive: true, force: true });
    }
  });
}
