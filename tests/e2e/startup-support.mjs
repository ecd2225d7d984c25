// Shared pieces of the real launcher's end-to-end tests: a fresh folder per run
// with the launcher and the stand-in, windows found by their X11 role, and what
// the stand-in logged of the run.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { installLauncher, installStandin, readLog, waitFor, writeScenario } from '../../tools/local-server/testing.mjs';

export const run = promisify(execFile);
export const artifacts = path.join(process.env.MYRELBROOK_BINARY_DIR ?? os.tmpdir(), 'test-artifacts');
export const HEX32 = /^[0-9a-f]{32}$/;

// A fresh folder with the copied launcher and (unless told otherwise) the stand-in.
export function prepare(scenario = {}, { standin = true } = {}) {
  const dir = fs.mkdtempSync(path.join(process.env.MYRELBROOK_TEST_TMP ?? os.tmpdir(), 'launcher-startup-'));
  const launcher = installLauncher(process.env.MYRELBROOK_LAUNCHER, dir);
  if (standin) installStandin(dir);
  const logPath = path.join(dir, 'standin-log.jsonl');
  const scenarioPath = writeScenario(path.join(dir, 'standin-scenario.json'), scenario);
  return { dir, launcher, logPath, scenarioPath };
}

// Spawns `command` with its standard output and error collected as text in
// `out`; `exited` resolves to {code, signal}.
export function spawnCollecting(command, args, options) {
  const child = spawn(command, args, options);
  const out = { stdout: '', stderr: '' };
  child.stdout?.on('data', (d) => { out.stdout += d; });
  child.stderr?.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, out, exited };
}

// `env` is added to this process's environment. `detached`: in a process group
// of its own. `closedStdout`: started with standard output closed. `ignoring`:
// signal names (INT, HUP) the launcher starts with ignored, as a script's
// background job or nohup starts it.
export function start(setup, env = {}, { closedStdout = false, detached = false, ignoring = [] } = {}) {
  // With standard output closed: the launcher must not hand fd 1 to anything else.
  const [cmd, args] = closedStdout || ignoring.length
    ? ['/bin/sh', ['-c', `${ignoring.length ? `trap '' ${ignoring.join(' ')}; ` : ''}exec "$0"${closedStdout ? ' >&-' : ''}`, setup.launcher]]
    : [setup.launcher, []];
  const launched = spawnCollecting(cmd, args, {
    cwd: setup.dir,
    env: { ...process.env, STANDIN_LOG: setup.logPath, STANDIN_SCENARIO: setup.scenarioPath, ...env },
    detached,
    stdio: ['ignore', closedStdout ? 'ignore' : 'pipe', 'pipe'],
  });
  return { ...setup, ...launched, events: () => readLog(setup.logPath) };
}

export async function within(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); });
  try { return await Promise.race([promise, limit]); } finally { clearTimeout(timer); }
}

export function alive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

// Kills whatever is left (launcher, stand-in) and removes the folder unless told to keep it.
export async function cleanup(proc, { keep = false } = {}) {
  for (const e of proc.events().filter((x) => x.type === 'start')) if (alive(e.pid)) process.kill(e.pid, 'SIGKILL');
  if (proc.child.exitCode === null && proc.child.signalCode === null) {
    proc.child.kill('SIGKILL');
    await proc.exited;
  }
  if (!keep) fs.rmSync(proc.dir, { recursive: true, force: true });
}

// Runs `body()`, then cleans up; a failed run keeps its folder (logs, stand-in log) for a look.
export async function keepingOnFailure(proc, body) {
  let keep = false;
  try {
    return await body();
  } catch (error) {
    keep = true;
    throw error;
  } finally {
    await cleanup(proc, { keep });
  }
}

export const startupLog = (dir) => {
  const p = path.join(dir, 'logs', 'native-startup.log');
  return fs.existsSync(p) ? fs.readFileSync(p, 'utf8') : '';
};

export async function readyPort(proc) {
  const m = await waitFor(() => {
    if (proc.child.exitCode !== null) throw new Error(`launcher exited early: ${proc.out.stderr}`);
    return proc.out.stdout.match(/^MYRELBROOK_READY (\d+)$/m);
  }, 60000, 'MYRELBROOK_READY');
  return Number(m[1]);
}

// Mapped, managed top-level windows with their role and name.
export async function clientWindows() {
  const { stdout } = await run('xprop', ['-root', '_NET_CLIENT_LIST']).catch(() => ({ stdout: '' }));
  const ids = (stdout.split('#')[1] ?? '').split(',').map((s) => s.trim()).filter(Boolean);
  const out = [];
  for (const id of ids) {
    const props = await run('xprop', ['-id', id, 'WM_WINDOW_ROLE', '_NET_WM_NAME', '_NET_WM_STATE']).catch(() => null);
    if (!props) continue;
    const info = await run('xwininfo', ['-id', id]).catch(() => null);
    if (!info || !/Map State: IsViewable/.test(info.stdout)) continue;
    const text = props.stdout;
    out.push({
      id,
      role: text.match(/WM_WINDOW_ROLE\(STRING\) = "(.*)"/)?.[1] ?? null,
      name: text.match(/_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/)?.[1] ?? null,
      state: text.match(/_NET_WM_STATE\(ATOM\) = (.*)/)?.[1] ?? '',
    });
  }
  return out;
}

export async function windowWithRole(proc, role, what = role) {
  return waitFor(async () => {
    if (proc.child.exitCode !== null) throw new Error(`launcher exited early: ${proc.out.stderr}`);
    return (await clientWindows()).find((w) => w.role === role);
  }, 60000, what);
}

// `main` once it is the only mapped top-level window (the splash is gone).
export async function mainShown(proc) {
  const main = await windowWithRole(proc, 'main', 'main window');
  await waitFor(async () => {
    const wins = await clientWindows();
    return wins.length === 1 && wins[0].role === 'main';
  }, 60000, 'splash gone');
  return main;
}

// The _NET_WM_STATE atoms of a window, mapped or not.
export async function windowStates(id) {
  const { stdout } = await run('xprop', ['-id', id, '_NET_WM_STATE']);
  const atoms = stdout.split('=')[1] ?? '';
  return atoms.split(',').map((s) => s.trim()).filter(Boolean);
}

// The ICCCM WM_STATE of a window: 'iconic', 'normal' or 'unknown'.
export async function windowState(id) {
  const { stdout } = await run('xprop', ['-id', id, 'WM_STATE']).catch(() => ({ stdout: '' }));
  return /Iconic/.test(stdout) ? 'iconic' : /Normal/.test(stdout) ? 'normal' : 'unknown';
}

// The window id in the root's _NET_ACTIVE_WINDOW, as a number (0: none).
export async function activeWindow() {
  const { stdout } = await run('xprop', ['-root', '_NET_ACTIVE_WINDOW']);
  const m = stdout.match(/# (0x[0-9a-f]+)/i);
  return m ? Number(m[1]) : 0;
}

// A screenshot for a person, once the page has painted more than one colour.
export async function screenshot(id, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  const shot = path.join(artifacts, name);
  await waitFor(async () => {
    // A capture that hangs is ended and tried again.
    try {
      await run('import', ['-silent', '-window', id, shot], { timeout: 15000 });
      const { stdout } = await run('convert', [shot, '-format', '%k', 'info:'], { timeout: 15000 });
      return Number(stdout.trim()) > 1;
    } catch {
      return false;
    }
  }, 60000, `painted ${name}`);
  return shot;
}

export const requests = (proc, p) => proc.events().filter((e) => e.type === 'request' && e.path === p);

// What the stand-in's page reported about its shell calls, in order.
export const shellCalls = (proc) =>
  proc.events().filter((e) => e.type === 'page-report' && e.report.kind === 'shell-call').map((e) => e.report);

// The first report of the page's driver module of this `kind`.
export const driverReport = (proc, kind, timeoutMs) =>
  waitFor(
    () => proc.events().find((e) => e.type === 'page-report' && e.report?.kind === kind)?.report,
    timeoutMs,
    'the driver report',
  );

// Posts a JSON body to one of the stand-in's control endpoints.
export async function control(port, name, body) {
  const res = await fetch(`http://127.0.0.1:${port}/__test/${name}`, { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`/__test/${name}: ${res.status}`);
}

// A temporary XDG data and config folder whose default https handler is a
// script that records each of its runs (arguments NUL-terminated) in its own file.
export function fakeBrowser(dir) {
  const dataHome = path.join(dir, 'xdg-data');
  const configHome = path.join(dir, 'xdg-config');
  const recorded = path.join(dir, 'browser-runs');
  fs.mkdirSync(path.join(dataHome, 'applications'), { recursive: true });
  fs.mkdirSync(configHome, { recursive: true });
  fs.mkdirSync(recorded);
  const script = path.join(dir, 'fake-browser');
  fs.writeFileSync(script, `#!/bin/sh\nout="${recorded}/run-$$"\nprintf '%s\\0' "$@" > "$out.tmp" && mv "$out.tmp" "$out"\n`);
  fs.chmodSync(script, 0o755);
  fs.writeFileSync(path.join(dataHome, 'applications', 'myrelbrook-test-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Recording browser', `Exec="${script}" %u`,
    'MimeType=x-scheme-handler/https;', 'NoDisplay=true', '',
  ].join('\n'));
  fs.writeFileSync(path.join(configHome, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=myrelbrook-test-browser.desktop\n');
  return {
    env: { XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: configHome },
    runs: () => fs.readdirSync(recorded).filter((n) => !n.endsWith('.tmp'))
      .map((n) => fs.readFileSync(path.join(recorded, n), 'utf8')),
  };
}
