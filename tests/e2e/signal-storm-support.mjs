// The signal storm: the real launcher with the stand-in serving the built
// interface, stopped by SIGINT, SIGTERM or SIGHUP sent to its process group
// at a random moment, while busy loops load every core. Each try records how
// the launcher ended, what was left running (processes carrying the try's
// marker in their environment), whether the server got its shutdown line and
// what the start-up log says. Used by signal-storm.test.mjs (a short run) and
// bench/signal-storm.sh (the full storm and its table).
//
// Two modes: `default`, and `ignoring`, where the launcher starts with SIGINT
// and SIGHUP ignored (a script's background job, nohup). There each try first
// sends an ignored signal at a random moment: the launcher and its web helpers
// must go on, and a later SIGTERM must still stop everything in order.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { installStandin, sleep, writeScenario } from '../../tools/local-server/testing.mjs';
import { builtInterface } from './interface-support.mjs';
import { start, startupLog, within } from './startup-support.mjs';

export const MARKER = 'MYRELBROOK_STORM_MARKER';

// The moments of the storm: SIGINT after readiness, when the main window's
// web process is being launched; SIGTERM and SIGHUP from the spawn on, most of
// them long before readiness.
export const KINDS = {
  'SIGINT after ready': { signal: 'SIGINT', from: 'ready', maxDelayMs: 400 },
  'SIGTERM after spawn': { signal: 'SIGTERM', from: 'spawn', maxDelayMs: 6000 },
  'SIGHUP after spawn': { signal: 'SIGHUP', from: 'spawn', maxDelayMs: 6000 },
  // Started ignoring SIGINT and SIGHUP: the signal is one of those, SIGTERM follows.
  'ignored SIGINT after ready': { signal: 'SIGINT', from: 'ready', maxDelayMs: 400, ignored: true },
  'ignored SIGINT after spawn': { signal: 'SIGINT', from: 'spawn', maxDelayMs: 6000, ignored: true },
  'ignored SIGHUP after spawn': { signal: 'SIGHUP', from: 'spawn', maxDelayMs: 6000, ignored: true },
};

export const MODES = ['default', 'ignoring'];
// What the launcher starts with ignored in the `ignoring` mode.
const IGNORED_AT_START = ['INT', 'HUP'];

const STOP_SIGNAL_BITS = (1n << 0n) | (1n << 1n) | (1n << 14n);  // SIGHUP, SIGINT, SIGTERM

// The SigBlk mask of a process (null once it is gone).
function blockedMask(pid) {
  const m = readProc(pid, 'status')?.match(/^SigBlk:\s*([0-9a-f]+)$/m);
  return m ? BigInt(`0x${m[1]}`) : null;
}

// Busy loops on every core, until stopped.
export function startBusyLoops(count = os.availableParallelism()) {
  const loops = [];
  for (let i = 0; i < count; i++) {
    loops.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  }
  const stop = () => { for (const l of loops) if (l.exitCode === null) l.kill('SIGKILL'); };
  process.on('exit', stop);
  return { count, stop };
}

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return null;
  }
}

// Processes whose environment holds MARKER=value.
export function markedProcesses(value) {
  const needle = `${MARKER}=${value}`;
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const env = readProc(name, 'environ');
    if (env && env.split('\0').includes(needle)) found.push({ pid: Number(name), comm: (readProc(name, 'comm') ?? '?').trim() });
  }
  return found;
}

// The launcher has reached its own first instruction: it is the launcher's
// image (not node's child before exec) and holds the stop signals blocked.
function pastEntry(pid) {
  const comm = readProc(pid, 'comm');
  const status = readProc(pid, 'status');
  if (!comm || !status || !comm.startsWith('myrelbrook-laun')) return false;
  const blocked = blockedMask(pid);
  return blocked !== null && (blocked & STOP_SIGNAL_BITS) === STOP_SIGNAL_BITS;
}

async function until(predicate, timeoutMs, stepMs = 2) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await predicate()) return true;
    await sleep(stepMs);
  }
  return false;
}

// One copy of the launcher per storm, made before the first try; each try's
// folder gets a hard link to it (a copy where links cannot be made).
const launcherSource = (root) => path.join(root, 'myrelbrook-launcher');

// As prepare() of startup-support, with the launcher as a hard link to the
// storm's own copy rather than a copy per try.
function prepareTry(root, scenario) {
  const dir = fs.mkdtempSync(path.join(root, 'try-'));
  const launcher = path.join(dir, 'myrelbrook-launcher');
  try {
    fs.linkSync(launcherSource(root), launcher);
  } catch {
    fs.copyFileSync(launcherSource(root), launcher);
  }
  installStandin(dir);
  const logPath = path.join(dir, 'standin-log.jsonl');
  const scenarioPath = writeScenario(path.join(dir, 'standin-scenario.json'), scenario);
  return { dir, launcher, logPath, scenarioPath };
}

/**
 * One try: `kind` names an entry of KINDS. Returns what happened; never
 * throws for the launcher's behaviour (only for the harness's own failures).
 */
export async function stormTry(kind, { root, random = Math.random } = {}) {
  const { from, maxDelayMs, ignored } = KINDS[kind];
  const delayMs = Math.floor(random() * (maxDelayMs + 1));
  const marker = randomBytes(8).toString('hex');
  const setup = prepareTry(root, { ui: { dir: builtInterface().dir } });
  const proc = start(setup, { [MARKER]: marker }, { detached: true, ignoring: ignored ? IGNORED_AT_START : [] });
  const pid = proc.child.pid;
  // `signal` stops the launcher; an ignored one is sent first.
  const signal = ignored ? 'SIGTERM' : KINDS[kind].signal;
  const ignoredSignal = ignored ? KINDS[kind].signal : null;
  const result = { kind, signal, ignoredSignal, delayMs, marker, dir: setup.dir, waitedForEntry: false };
  try {
    if (from === 'ready') {
      const ready = await until(() => /^MYRELBROOK_READY \d+$/m.test(proc.out.stdout) || proc.child.exitCode !== null, 120000, 5);
      if (!ready || proc.child.exitCode !== null) {
        result.harness = `no readiness: ${proc.out.stderr.slice(-400)}`;
      }
      await sleep(delayMs);
    } else {
      await sleep(delayMs);
      // Before its first instruction a program cannot answer any signal;
      // a moment that fell there moves to the first one.
      if (!pastEntry(pid)) {
        result.waitedForEntry = true;
        await until(() => pastEntry(pid) || proc.child.exitCode !== null, 30000, 1);
      }
    }
    if (ignoredSignal) {
      if (proc.child.exitCode === null) {
        try {
          process.kill(-pid, ignoredSignal);
        } catch (error) {
          result.harness = `kill: ${error.message}`;
        }
      }
      // It goes on: the start-up completes (the interface says it is up)
      // and a moment later the launcher still runs, its web helpers holding
      // the ignored signals blocked too.
      await until(() => proc.child.exitCode !== null || interfaceUp(proc.events()), 120000, 20);
      await sleep(500);
      result.wentOn = proc.child.exitCode === null && interfaceUp(proc.events());
      result.unheldHelpers = markedProcesses(marker).filter((p) => {
        const blocked = blockedMask(p.pid);
        return p.comm.startsWith('WebKit') && blocked !== null && (blocked & STOP_SIGNAL_BITS) !== STOP_SIGNAL_BITS;
      });
    }
    const sentAt = Date.now();
    if (proc.child.exitCode === null) {
      try {
        process.kill(-pid, signal);
      } catch (error) {
        result.harness = `kill: ${error.message}`;
      }
    }
    const exited = await within(proc.exited, 60000, 'launcher exit').catch(() => null);
    result.stopMs = Date.now() - sentAt;
    if (!exited) {
      result.hung = true;
      proc.child.kill('SIGKILL');
      result.exit = await proc.exited;
    } else {
      result.exit = exited;
    }
    result.stderr = proc.out.stderr;
    // What the launcher started ends on its own: the server on its shutdown
    // line, web helpers with their connection. Give them the time they need.
    await until(() => markedProcesses(marker).length === 0, 15000, 50);
    result.survivors = markedProcesses(marker);
    for (const p of result.survivors) {
      try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    const events = proc.events();
    result.serverStarted = events.some((e) => e.type === 'start');
    result.shutdownLine = events.some((e) => e.type === 'shutdown' && e.reason === 'shutdown');
    result.log = startupLog(setup.dir);
    result.logExists = fs.existsSync(path.join(setup.dir, 'logs', 'native-startup.log'));
    result.logNamesSignal = result.log.includes(`Получен сигнал ${signal}, завершаем работу`);
    result.logNamesIgnored = Boolean(ignoredSignal) && result.log.includes(`Получен сигнал ${ignoredSignal}`);
    result.cancelledStart = result.log.includes(STARTUP_CANCELLED);
    // The server ends on its shutdown line; one killed by a signal was hit
    // by the one meant for the launcher's group (or needed the kill).
    result.serverKilled = result.log.match(/Launcher server exited: code=None, signal=Some\(\d+\)/)?.[0] ?? null;
    return result;
  } finally {
    if (proc.child.exitCode === null && proc.child.signalCode === null) {
      proc.child.kill('SIGKILL');
      await proc.exited;
    }
  }
}

const STARTUP_CANCELLED = 'Запуск лаунчера отменён';

// The interface has told the stand-in it is up (the start-up's acknowledgement).
function interfaceUp(events) {
  return events.some((e) => e.type === 'request' && e.method === 'POST' && e.path === '/api/ui/ready');
}

// What a try did wrong, as texts (none: a good try).
export function tryFaults(r) {
  const faults = [];
  if (r.harness) faults.push(`harness: ${r.harness}`);
  if (r.hung) faults.push('did not exit within 60 s');
  if (r.exit?.signal) faults.push(`ended by ${r.exit.signal}`);
  else if (r.exit?.code !== 0) faults.push(`exit code ${r.exit?.code}`);
  if (r.survivors?.length) faults.push(`left running: ${r.survivors.map((p) => `${p.pid} ${p.comm}`).join(', ')}`);
  if (r.serverStarted && !r.shutdownLine) faults.push('the server started but got no shutdown line');
  // A log with more than its first (empty) line was written by a run that
  // read the signal: it must say so.
  if (r.log && r.log !== '\n' && !r.logNamesSignal) faults.push('the start-up log does not name the signal');
  if (r.serverKilled) faults.push(`the start-up log reports the server killed: ${r.serverKilled}`);
  if (r.ignoredSignal) {
    if (!r.wentOn) faults.push(`did not go on after the ignored ${r.ignoredSignal}`);
    if (r.logNamesIgnored) faults.push(`the start-up log names the ignored ${r.ignoredSignal}`);
    if (r.unheldHelpers?.length) {
      faults.push(`web helpers without the stop signals blocked: ${r.unheldHelpers.map((p) => `${p.pid} ${p.comm}`).join(', ')}`);
    }
  }
  return faults;
}

/**
 * Runs `plan` (a list of kinds) with `concurrency` tries at a time under
 * busy loops on every core; `onTry(result, faults)` hears each try.
 */
export async function runStorm(plan, { concurrency = 1, busy = os.availableParallelism(), onTry = () => {} } = {}) {
  const root = fs.mkdtempSync(path.join(process.env.MYRELBROOK_TEST_TMP ?? os.tmpdir(), 'signal-storm-'));
  fs.copyFileSync(process.env.MYRELBROOK_LAUNCHER, launcherSource(root));
  fs.chmodSync(launcherSource(root), 0o755);
  const loops = startBusyLoops(busy);
  const results = [];
  let next = 0;
  try {
    const worker = async () => {
      while (next < plan.length) {
        const kind = plan[next++];
        const r = await stormTry(kind, { root });
        const faults = tryFaults(r);
        r.faults = faults;
        results.push(r);
        // A good try's folder goes; a bad one stays for a look.
        if (faults.length === 0) fs.rmSync(r.dir, { recursive: true, force: true });
        onTry(r, faults);
      }
    };
    await Promise.all(Array.from({ length: concurrency }, worker));
  } finally {
    loops.stop();
    fs.rmSync(path.join(root, 'myrelbrook-launcher'), { force: true });
    // Empty unless a bad try's folder stays in it.
    try { fs.rmdirSync(root); } catch { /* kept tries */ }
  }
  return results;
}

// The storm's table, one row per kind and a total.
export function stormTable(results) {
  const rows = [];
  const count = (list, f) => list.filter(f).length;
  const row = (name, list) => ({
    kind: name,
    tries: list.length,
    'exit 0': count(list, (r) => !r.exit?.signal && r.exit?.code === 0),
    SIGTRAP: count(list, (r) => r.exit?.signal === 'SIGTRAP'),
    'signal deaths': count(list, (r) => Boolean(r.exit?.signal)),
    'other codes': count(list, (r) => !r.exit?.signal && r.exit?.code !== 0),
    'left running': list.reduce((n, r) => n + (r.survivors?.length ?? 0), 0),
    'server started': count(list, (r) => r.serverStarted),
    'shutdown line': count(list, (r) => r.serverStarted && r.shutdownLine),
    'log names signal': count(list, (r) => r.logNamesSignal),
    'start cancelled': count(list, (r) => r.cancelledStart),
    'server killed': count(list, (r) => Boolean(r.serverKilled)),
    'went on': list.some((r) => r.ignoredSignal) ? count(list, (r) => r.wentOn) : '-',
    'no log': count(list, (r) => !r.log || r.log === '\n'),
    'moved to entry': count(list, (r) => r.waitedForEntry),
    'median stop ms': median(list.map((r) => r.stopMs)),
  });
  for (const kind of Object.keys(KINDS)) {
    const list = results.filter((r) => r.kind === kind);
    if (list.length) rows.push(row(kind, list));
  }
  rows.push(row('all', results));
  return rows;
}

function median(values) {
  const v = values.filter((x) => typeof x === 'number').sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : null;
}

// `tries` kinds of a mode. Default: half SIGINT after readiness, a quarter
// each SIGTERM and SIGHUP from the spawn. Ignoring: half an ignored SIGINT
// after readiness, a quarter each ignored SIGINT and SIGHUP from the spawn.
export function stormPlan(tries, mode = 'default') {
  if (!MODES.includes(mode)) throw new Error(`unknown storm mode ${mode}; one of ${MODES.join(', ')}`);
  const kinds = mode === 'ignoring'
    ? ['ignored SIGINT after ready', 'ignored SIGINT after spawn', 'ignored SIGHUP after spawn']
    : ['SIGINT after ready', 'SIGTERM after spawn', 'SIGHUP after spawn'];
  const plan = [];
  for (let i = 0; i < tries; i++) plan.push(i % 4 === 0 || i % 4 === 2 ? kinds[0] : i % 4 === 1 ? kinds[1] : kinds[2]);
  return plan;
}
