// The real launcher under Xvfb + openbox: the splash is painted, its activity
// bar moves, and the drawn title bar minimises, drags and closes the window
// through the page bridge and the permission check.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { installLauncher, sleep } from '../../tools/local-server/testing.mjs';
import { SOURCE_DIR } from './splash-support.mjs';
import { artifacts as ARTIFACTS, run, spawnCollecting, windowState, within } from './startup-support.mjs';

const BINARY = process.env.MYRELBROOK_LAUNCHER;
const TITLE = 'Myrelbrook Launcher';
const WIDTH = 1180;

// Fixed layout of the splash (page pixels from the window's top left).
const MINIMIZE = { x: WIDTH - 8 - 32 - 16, y: 12 };
const CLOSE = { x: WIDTH - 8 - 16, y: 12 };
const STRIP = { x: 400, y: 12 };
const BRAND = { x: 60, y: 56 };
const HEADING_ROW = 285 + 21;
const ACTIVITY_ROW = 285 + 42 + 15 + 22 + 44 + 2;

async function poll(what, fn, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(150);
  }
}

// A server that never becomes ready keeps the splash in its first state.
const SCENARIO = { ready: { delayMs: 600_000 } };

function startLauncher() {
  const dir = fs.mkdtempSync(path.join(process.env.MYRELBROOK_TEST_TMP ?? os.tmpdir(), 'splash-'));
  const launcher = installLauncher(BINARY, dir);
  const scenario = path.join(dir, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify(SCENARIO));
  const server = path.join(dir, 'myrelbrook-server');
  fs.writeFileSync(
    server,
    `#!/bin/sh\nexec '${process.execPath}' '${path.join(SOURCE_DIR, 'tools/local-server.mjs')}' --scenario '${scenario}'\n`,
  );
  fs.chmodSync(server, 0o755);
  const { child, out, exited } = spawnCollecting(launcher, [], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  return { child, dir, output: out, exited };
}

async function stopLauncher(proc) {
  if (proc.child.exitCode === null && proc.child.signalCode === null) {
    proc.child.kill('SIGTERM');
    await within(proc.exited, 20_000, 'launcher stop').catch(async () => {
      proc.child.kill('SIGKILL');
      await proc.exited;
    });
  }
  fs.rmSync(proc.dir, { recursive: true, force: true });
}

async function launcherWindow(proc) {
  return poll('the splash window', async () => {
    if (proc.child.exitCode !== null) throw new Error(`launcher exited early: ${proc.output.stderr}`);
    const { stdout } = await run('wmctrl', ['-l']).catch(() => ({ stdout: '' }));
    const line = stdout.split('\n').find((l) => l.endsWith(` ${TITLE}`));
    return line ? line.split(/\s+/)[0] : null;
  });
}

async function geometry(id) {
  const { stdout } = await run('xdotool', ['getwindowgeometry', '--shell', id]);
  const values = Object.fromEntries(stdout.trim().split('\n').map((l) => l.split('=')));
  return { x: Number(values.X), y: Number(values.Y), width: Number(values.WIDTH), height: Number(values.HEIGHT) };
}

// The window's pixels as raw RGB, rows from the top.
async function capture(id) {
  const { width, height } = await geometry(id);
  const { stdout } = await run('import', ['-silent', '-window', id, '-depth', '8', 'rgb:-'], {
    timeout: 15000,
    encoding: 'buffer',
    maxBuffer: 64 * 1024 * 1024,
  });
  return { width, height, pixels: stdout };
}

function row(shot, y) {
  const out = [];
  for (let x = 0; x < shot.width; x++) {
    const at = (y * shot.width + x) * 3;
    out.push([shot.pixels[at], shot.pixels[at + 1], shot.pixels[at + 2]]);
  }
  return out;
}

// Where the accent-coloured part of the activity bar is on its row.
function accentSpan(shot) {
  const xs = row(shot, ACTIVITY_ROW)
    .map(([r, g, b], x) => (r > 200 && g > 70 && g < 150 && b < 90 ? x : -1))
    .filter((x) => x >= 0);
  return xs.length ? `${xs[0]}-${xs.at(-1)}` : 'none';
}

async function press(id, point, moves = []) {
  await run('xdotool', ['mousemove', '--window', id, String(point.x), String(point.y)]);
  await sleep(100);
  await run('xdotool', ['mousedown', '1']);
  for (const [dx, dy] of moves) {
    await sleep(80);
    await run('xdotool', ['mousemove_relative', '--', String(dx), String(dy)]);
  }
  await sleep(100);
  await run('xdotool', ['mouseup', '1']);
}

let proc;
let id;

before(async () => {
  assert.ok(BINARY, 'MYRELBROOK_LAUNCHER names the launcher binary');
  assert.ok(process.env.DISPLAY, 'run under tests/harness/with-display');
  proc = startLauncher();
  id = await launcherWindow(proc);
});

after(async () => {
  if (proc) await stopLauncher(proc);
});

test('the splash is painted and its activity bar moves', async () => {
  const shot = await poll('a painted splash', async () => {
    const s = await capture(id);
    // The heading's row holds white text: more than a plain background.
    const bright = row(s, HEADING_ROW).filter(([r, g, b]) => r > 200 && g > 200 && b > 200).length;
    return bright > 20 ? s : null;
  });
  assert.equal(shot.width, WIDTH);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await run('import', ['-silent', '-window', id, path.join(ARTIFACTS, 'splash-launcher.png')], { timeout: 15000 });

  const first = accentSpan(shot);
  assert.notEqual(first, 'none', 'the activity bar is drawn');
  await poll('the activity bar to move', async () => accentSpan(await capture(id)) !== first, 20_000);
});

test('minimise iconifies the window', async () => {
  assert.equal(await windowState(id), 'normal');
  await run('xdotool', ['mousemove', '--window', id, String(MINIMIZE.x), String(MINIMIZE.y), 'click', '1']);
  await poll('the window to be iconified', async () => (await windowState(id)) === 'iconic', 15_000);
  await run('wmctrl', ['-i', '-a', id]);
  await poll('the window to come back', async () => (await windowState(id)) === 'normal', 15_000);
  await sleep(300);
});

test('a press and move on the strip or the brand moves the window', async () => {
  for (const [where, point] of [
    ['brand', BRAND],
    ['strip', STRIP],
  ]) {
    const before = await geometry(id);
    await press(id, point, [
      [20, 15],
      [20, 15],
      [20, 15],
      [20, 15],
    ]);
    const moved = await poll(
      `the window to move by a press on the ${where}`,
      async () => {
        const now = await geometry(id);
        return now.x !== before.x || now.y !== before.y ? now : null;
      },
      10_000,
    );
    assert.ok(moved.x > before.x && moved.y > before.y, `${where}: ${JSON.stringify({ before, moved })}`);
  }
});

test('close ends the launcher with exit code 0', async () => {
  await run('xdotool', ['mousemove', '--window', id, String(CLOSE.x), String(CLOSE.y), 'click', '1']);
  const { code, signal } = await within(proc.exited, 30_000, 'exit after close');
  assert.equal(signal, null, proc.output.stderr);
  assert.equal(code, 0, proc.output.stderr);
});
