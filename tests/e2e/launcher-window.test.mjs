// The real launcher binary: failing without a display, its splash window under
// Xvfb, and a clean exit on a window-manager close or SIGTERM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { installLauncher, installStandin, sleep } from '../../tools/local-server/testing.mjs';
import { artifacts, run, spawnCollecting, within } from './startup-support.mjs';

const binary = process.env.MYRELBROOK_LAUNCHER;
const TITLE = 'Myrelbrook Launcher';

// The data root is the executable's folder: each run gets its own copy.
function copyBinary() {
  const dir = fs.mkdtempSync(path.join(process.env.MYRELBROOK_TEST_TMP ?? os.tmpdir(), 'launcher-'));
  const target = installLauncher(binary, dir);
  // The stand-in local server beside it, as the launcher starts one.
  installStandin(dir);
  return { dir, target };
}

function start(env = process.env) {
  const { dir, target } = copyBinary();
  return { dir, ...spawnCollecting(target, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] }) };
}

async function stop(proc) {
  if (proc.child.exitCode === null && proc.child.signalCode === null) {
    proc.child.kill('SIGKILL');
    await proc.exited;
  }
  fs.rmSync(proc.dir, { recursive: true, force: true });
}

async function poll(fn, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await sleep(200);
  }
}

// Managed client windows with this exact title, by id.
async function windowsTitled(title) {
  const { stdout } = await run('wmctrl', ['-l']).catch(() => ({ stdout: '' }));
  return stdout.split('\n').filter(Boolean).map((l) => {
    const m = l.match(/^(0x[0-9a-f]+)\s+\S+\s+\S+\s(.*)$/i);
    return m ? { id: m[1], title: m[2] } : null;
  }).filter((w) => w && w.title === title);
}

async function waitForWindow(proc) {
  return poll(async () => {
    if (proc.child.exitCode !== null) throw new Error(`launcher exited early: ${proc.out.stderr}`);
    const w = await windowsTitled(TITLE);
    return w.length ? w : null;
  }, 60000, 'splash window');
}

test('without a display it reports the failed start and exits with 1', async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = start(env);
  try {
    const { code } = await within(proc.exited, 60000, 'exit without display');
    const lines = proc.out.stderr.split('\n').filter(Boolean);
    assert.equal(lines.length, 1, proc.out.stderr);
    assert.ok(lines[0].startsWith('Myrelbrook Launcher startup failed: '), lines[0]);
    assert.equal(code, 1);
  } finally {
    await stop(proc);
  }
});

test('under Xvfb it shows one undecorated, fixed 1180 x 780 splash window', async () => {
  assert.ok(process.env.DISPLAY, 'run under tests/harness/with-display');
  const proc = start();
  try {
    const wins = await waitForWindow(proc);
    assert.equal(wins.length, 1);
    const id = wins[0].id;

    const geo = (await run('xwininfo', ['-id', id])).stdout;
    assert.match(geo, /Width: 1180\b/);
    assert.match(geo, /Height: 780\b/);

    const props = (await run('xprop', ['-id', id])).stdout;
    assert.match(props, /program specified minimum size: 1180 by 780/);
    assert.match(props, /program specified maximum size: 1180 by 780/);
    // No frame from the window manager: Motif hints without decorations.
    const motif = props.match(/_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)/);
    assert.ok(motif, props);
    const [flags, , decorations] = motif[1].split(',').map((s) => Number(s.trim()));
    assert.ok((flags & 2) !== 0 && decorations === 0, motif[1]);
    const extents = props.match(/_NET_FRAME_EXTENTS\(CARDINAL\) = (.*)/);
    if (extents) assert.equal(extents[1].replace(/\s/g, ''), '0,0,0,0');

    // A screenshot for a person; the page's text makes it more than background.
    fs.mkdirSync(artifacts, { recursive: true });
    const shot = path.join(artifacts, 'startup-window.png');
    const colours = await poll(async () => {
      // The whole screen: once start-up succeeds the splash is replaced by the main
      // window, so a capture by window id could name a window that is gone.
      try {
        await run('import', ['-silent', '-window', 'root', shot], { timeout: 15000 });
        const { stdout } = await run('convert', [shot, '-format', '%k', 'info:'], { timeout: 15000 });
        const n = Number(stdout.trim());
        return n > 1 ? n : null;
      } catch {
        return null;
      }
    }, 60000, 'painted page');
    assert.ok(colours > 1);
  } finally {
    await stop(proc);
  }
});

test('a window-manager close ends the launcher with exit code 0', async () => {
  const proc = start();
  try {
    await waitForWindow(proc);
    await run('wmctrl', ['-c', TITLE]);
    const { code } = await within(proc.exited, 30000, 'exit after close');
    assert.equal(code, 0, proc.out.stderr);
  } finally {
    await stop(proc);
  }
});

test('SIGTERM ends the launcher with exit code 0', async () => {
  const proc = start();
  try {
    await waitForWindow(proc);
    proc.child.kill('SIGTERM');
    const { code, signal } = await within(proc.exited, 30000, 'exit after SIGTERM');
    assert.equal(signal, null);
    assert.equal(code, 0, proc.out.stderr);
  } finally {
    await stop(proc);
  }
});
