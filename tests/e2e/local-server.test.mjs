// The real launcher with the stand-in local server beside it: readiness, the
// server's environment and log lines, and the ordered stop on every way out.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { sleep, waitFor } from '../../tools/local-server/testing.mjs';
import { HEX32, alive, cleanup, mainShown, prepare, run, start, startupLog, within } from './startup-support.mjs';

const TITLE = 'Myrelbrook Launcher';

// From the start-up log rather than stdout: one run has its stdout closed.
async function readyPort(proc) {
  const m = await waitFor(() => {
    if (proc.child.exitCode !== null) throw new Error(`launcher exited early: ${proc.out.stderr}`);
    return startupLog(proc.dir).match(/^Launcher server ready on 127\.0\.0\.1:(\d+)$/m);
  }, 60000, 'server readiness');
  return Number(m[1]);
}

// With the server ready, `main` replaces the splash soon after readiness; a close
// aimed by title at that moment can land on the splash as it goes, so the
// window closed is `main`, once it is the only one.
async function closeMain(proc) {
  const main = await mainShown(proc);
  await run('wmctrl', ['-i', '-c', main.id]);
}

async function closeSplash() {
  await waitFor(async () => {
    const { stdout } = await run('wmctrl', ['-l']).catch(() => ({ stdout: '' }));
    return stdout.includes(TITLE);
  }, 60000, 'splash window');
  await run('wmctrl', ['-c', TITLE]);
}

function shutdownLines(proc) {
  return proc.events().filter((e) => e.type === 'stdin');
}

function expectOrderlyStop(proc, instanceId) {
  const stdin = shutdownLines(proc);
  assert.equal(stdin.length, 1, JSON.stringify(stdin));
  const line = `{"instanceId":"${instanceId}","type":"shutdown"}\n`;
  assert.equal(stdin[0].hex, Buffer.from(line).toString('hex'));
}

test('ready: the port on stdout, the environment, the probe and the masked log', async () => {
  const proc = start(prepare({ output: { stdout: ['secret {token}'], stderr: ['instance {instanceId}'] } }));
  try {
    const port = await readyPort(proc);
    await waitFor(() => proc.out.stdout.includes('\n'), 20000, 'stdout line');
    assert.equal(proc.out.stdout, `MYRELBROOK_READY ${port}\n`);
    assert.equal(proc.events().find((e) => e.type === 'listening').port, port);

    const env = proc.events().find((e) => e.type === 'start').env;
    const folder = fs.realpathSync(proc.dir);
    assert.equal(env.MYRELBROOK_RESOURCE_DIR, folder);
    assert.equal(env.MYRELBROOK_DATA_DIR, folder);
    assert.equal(env.MYRELBROOK_INSTALL_LOCAL_GAME, '1');
    assert.equal(env.MYRELBROOK_PROFILE_ID, '');
    assert.equal(env.MYRELBROOK_MANIFEST_PUBLIC_KEY_FILE, '');
    assert.equal(env.MYRELBROOK_DESKTOP_PARENT, '1');
    assert.equal(env.PORT, '0');
    assert.match(env.MYRELBROOK_DESKTOP_TOKEN, HEX32);
    assert.match(env.MYRELBROOK_DESKTOP_INSTANCE_ID, HEX32);
    assert.notEqual(env.MYRELBROOK_DESKTOP_TOKEN, env.MYRELBROOK_DESKTOP_INSTANCE_ID);
    for (const [name, value] of Object.entries(env)) assert.notEqual(value, null, `${name} missing`);

    const health = proc.events().find((e) => e.type === 'request' && e.path === '/api/health');
    assert.equal(health.headers['x-myrelbrook-api-version'], '1');
    assert.equal(health.headers.cookie, `myrelbrook_desktop=${env.MYRELBROOK_DESKTOP_TOKEN}`);

    const log = startupLog(proc.dir);
    assert.match(log, /^secret \[redacted\]$/m);
    assert.match(log, /^instance \[redacted\]$/m);
    assert.ok(!log.includes(env.MYRELBROOK_DESKTOP_TOKEN));
    assert.ok(!log.includes(env.MYRELBROOK_DESKTOP_INSTANCE_ID));

    await closeMain(proc);
    assert.deepEqual(await within(proc.exited, 30000, 'launcher exit'), { code: 0, signal: null });
    expectOrderlyStop(proc, env.MYRELBROOK_DESKTOP_INSTANCE_ID);
    const exit = proc.events().find((e) => e.type === 'exit');
    assert.equal(exit?.code, 0);
    const pid = proc.events().find((e) => e.type === 'start').pid;
    await waitFor(() => !alive(pid), 10000, 'stand-in gone');
  } finally {
    await cleanup(proc);
  }
});

test('a server ignoring the shutdown line is killed and the launcher still exits 0', async () => {
  const proc = start(prepare({ shutdown: { mode: 'ignore' } }));
  try {
    await readyPort(proc);
    const { pid, env } = proc.events().find((e) => e.type === 'start');
    await closeMain(proc);
    assert.deepEqual(await within(proc.exited, 60000, 'launcher exit'), { code: 0, signal: null });
    expectOrderlyStop(proc, env.MYRELBROOK_DESKTOP_INSTANCE_ID);
    assert.equal(proc.events().filter((e) => e.type === 'exit').length, 0);
    await waitFor(() => !alive(pid), 10000, 'stand-in killed');
  } finally {
    await cleanup(proc);
  }
});

test('SIGINT to the launcher\'s process group stops everything in order', async () => {
  const proc = start(prepare(), {}, { detached: true });
  try {
    await readyPort(proc);
    const { pid, pgid, env } = proc.events().find((e) => e.type === 'start');
    assert.equal(pgid, pid, 'the server has a process group of its own');
    process.kill(-proc.child.pid, 'SIGINT');
    assert.deepEqual(await within(proc.exited, 30000, 'launcher exit'), { code: 0, signal: null });
    expectOrderlyStop(proc, env.MYRELBROOK_DESKTOP_INSTANCE_ID);
    assert.equal(proc.events().find((e) => e.type === 'exit')?.code, 0);
    await waitFor(() => !alive(pid), 10000, 'stand-in gone');
  } finally {
    await cleanup(proc);
  }
});

test('with standard output closed it still becomes ready and stops cleanly', async () => {
  const proc = start(prepare(), {}, { closedStdout: true });
  try {
    await readyPort(proc);
    const { env } = proc.events().find((e) => e.type === 'start');
    await sleep(300);
    await closeMain(proc);
    assert.deepEqual(await within(proc.exited, 30000, 'launcher exit'), { code: 0, signal: null });
    // Only the shutdown line reached the server's standard input.
    expectOrderlyStop(proc, env.MYRELBROOK_DESKTOP_INSTANCE_ID);
  } finally {
    await cleanup(proc);
  }
});

test('without the server program one failure line names it, and closing exits 0', async () => {
  const proc = start(prepare({}, { standin: false }));
  try {
    const prefix = 'Myrelbrook Launcher startup failed: ';
    await waitFor(() => proc.out.stderr.includes(prefix), 60000, 'failure line');
    await sleep(300);
    const lines = proc.out.stderr.split('\n').filter((l) => l.startsWith(prefix));
    assert.equal(lines.length, 1, proc.out.stderr);
    assert.ok(lines[0].includes(path.join(fs.realpathSync(proc.dir), 'myrelbrook-server')), lines[0]);
    await closeSplash();
    assert.deepEqual(await within(proc.exited, 30000, 'launcher exit'), { code: 0, signal: null });
  } finally {
    await cleanup(proc);
  }
});
