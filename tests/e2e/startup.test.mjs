// The real launcher from splash to main window with the stand-in local server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import {
  HEX32, cleanup, clientWindows, mainShown, prepare, readyPort, requests, run, screenshot, start, startupLog,
  windowWithRole, within,
} from './startup-support.mjs';

const FAILED_TITLE = 'Myrelbrook Launcher — ошибка запуска';

test('happy path: main is shown after the page reports ready; the log keeps no secret', async () => {
  const proc = start(prepare());
  try {
    const port = await readyPort(proc);
    const main = await mainShown(proc);
    const env = proc.events().find((e) => e.type === 'start').env;
    const token = env.MYRELBROOK_DESKTOP_TOKEN;
    for (const h of requests(proc, '/api/health')) {
      assert.equal(h.headers['x-myrelbrook-api-version'], '1');
      assert.equal(h.headers.cookie, `myrelbrook_desktop=${token}`);
    }
    const page = proc.events().find((e) => e.type === 'page');
    assert.equal(page.desktopToken, token);
    assert.match(page.uiSession, HEX32);
    const ready = requests(proc, '/api/ui/ready');
    assert.equal(ready.length, 1);
    assert.ok(ready[0].id > page.id);
    // `main` loads hidden, at its own size: shown later without a resize.
    const loaded = proc.events().find((e) => e.type === 'page-report' && e.report.kind === 'loaded');
    assert.deepEqual(loaded.report.view, [1180, 780, 'hidden']);

    const log = startupLog(proc.dir);
    assert.ok(log.startsWith('\n'));
    assert.ok(log.includes(`Launcher server ready on 127.0.0.1:${port}`));
    assert.ok(!log.includes(token));
    assert.ok(!log.includes(env.MYRELBROOK_DESKTOP_INSTANCE_ID));
    await screenshot(main.id, 'main-window.png');
  } finally {
    await cleanup(proc);
  }
});

test('closing main sends the shutdown line and exits 0; a deaf server is killed', async () => {
  for (const mode of ['exit', 'ignore']) {
    const proc = start(prepare({ shutdown: { mode } }));
    try {
      const main = await mainShown(proc);
      await run('wmctrl', ['-i', '-c', main.id]);
      assert.deepEqual(await within(proc.exited, 40000, 'exit after close'), { code: 0, signal: null });
      const id = proc.events().find((e) => e.type === 'start').env.MYRELBROOK_DESKTOP_INSTANCE_ID;
      const stdin = proc.events().filter((e) => e.type === 'stdin');
      assert.equal(stdin[0]?.line, `{"instanceId":"${id}","type":"shutdown"}`);
      const pid = proc.events().find((e) => e.type === 'start').pid;
      await waitFor(() => { try { process.kill(pid, 0); return false; } catch { return true; } }, 20000, 'server gone');
    } finally {
      await cleanup(proc);
    }
  }
});

test('a failed status request is shown in the splash; closing it exits 0', async () => {
  const proc = start(prepare({ startupStatus: { replies: [{ status: 500, body: { error: 'X' } }] } }));
  try {
    const splash = await waitFor(async () => {
      if (proc.child.exitCode !== null) throw new Error(proc.out.stderr);
      return (await clientWindows()).find((w) => w.role === 'startup' && w.name === FAILED_TITLE);
    }, 60000, 'failure title');
    const logPath = `${proc.dir}/logs/native-startup.log`;
    await waitFor(() => proc.out.stderr.includes('Лог:'), 20000, 'stderr');
    assert.equal(proc.out.stderr, `Myrelbrook Launcher startup failed: X\n\nЛог: ${logPath}\n`);
    assert.match(startupLog(proc.dir), /^X$/m);
    await screenshot(splash.id, 'startup-failure.png');
    await run('wmctrl', ['-i', '-c', splash.id]);
    assert.deepEqual(await within(proc.exited, 40000, 'exit after close'), { code: 0, signal: null });
  } finally {
    await cleanup(proc);
  }
});

test('a server that exits before READY is reported with its exit', async () => {
  const proc = start(prepare({ ready: { exitBefore: 3 } }));
  try {
    await waitFor(() => proc.out.stderr.includes('Лог:'), 60000, 'stderr');
    const text = 'Launcher server exited: code=Some(3), signal=None';
    assert.equal(proc.out.stderr, `Myrelbrook Launcher startup failed: ${text}\n\nЛог: ${proc.dir}/logs/native-startup.log\n`);
    const splash = await windowWithRole(proc, 'startup');
    await waitFor(async () => (await clientWindows()).find((w) => w.name === FAILED_TITLE), 30000, 'failure title');
    await run('wmctrl', ['-i', '-c', splash.id]);
    assert.deepEqual(await within(proc.exited, 40000, 'exit after close'), { code: 0, signal: null });
  } finally {
    await cleanup(proc);
  }
});

test('a second run in the same folder keeps the first run\'s log as the previous one', async () => {
  const setup = prepare();
  const first = start(setup);
  let firstLog;
  try {
    const main = await mainShown(first);
    await run('wmctrl', ['-i', '-c', main.id]);
    assert.equal((await within(first.exited, 40000, 'first exit')).code, 0);
    firstLog = startupLog(setup.dir);
  } finally {
    await cleanup(first, { keep: true });
  }
  const second = start(setup);
  try {
    await readyPort(second);
    const previous = fs.readFileSync(path.join(setup.dir, 'logs', 'native-startup.previous.log'), 'utf8');
    assert.equal(previous, firstLog);
  } finally {
    await cleanup(second);
  }
});

test('a server that exits with 4 after start-up stops the launcher with 1', async () => {
  const proc = start(prepare());
  try {
    const port = await readyPort(proc);
    await mainShown(proc);
    await fetch(`http://127.0.0.1:${port}/__test/exit`, { method: 'POST', body: JSON.stringify({ code: 4 }) });
    const { code } = await within(proc.exited, 40000, 'exit after server stop');
    assert.ok(
      proc.out.stderr.includes('Launcher server stopped: Launcher server exited: code=Some(4), signal=None\n'),
      proc.out.stderr,
    );
    assert.equal(code, 1);
  } finally {
    await cleanup(proc);
  }
});

test('closing the splash during the status phase sends the shutdown line and exits 0', async () => {
  const proc = start(prepare({ startupStatus: { replies: [{ body: { phase: 'downloading', ready: false } }] } }));
  try {
    await waitFor(() => requests(proc, '/api/ui/startup-status').length >= 2, 60000, 'status polls');
    const splash = await windowWithRole(proc, 'startup');
    await run('wmctrl', ['-i', '-c', splash.id]);
    assert.deepEqual(await within(proc.exited, 40000, 'exit after close'), { code: 0, signal: null });
    const id = proc.events().find((e) => e.type === 'start').env.MYRELBROOK_DESKTOP_INSTANCE_ID;
    assert.equal(proc.events().find((e) => e.type === 'stdin')?.line, `{"instanceId":"${id}","type":"shutdown"}`);
  } finally {
    await cleanup(proc);
  }
});

// The launcher's descendants as {pid, comm}, from /proc (comm is cut to 15 characters).
function descendants(root) {
  const parent = new Map();
  const comm = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    const close = stat.lastIndexOf(')');
    comm.set(Number(name), stat.slice(stat.indexOf('(') + 1, close));
    parent.set(Number(name), Number(stat.slice(close + 2).split(' ')[1]));
  }
  const out = [];
  for (const [pid] of parent) {
    for (let p = parent.get(pid); p !== undefined && p > 1; p = parent.get(p)) {
      if (p === root) { out.push({ pid, comm: comm.get(pid) }); break; }
    }
  }
  return out;
}

test('a start-up that fails while main\'s view is readied leaves only the splash\'s web process, and nothing after exit', async () => {
  // The server runs for a while before it exits, long enough for the launcher to ready main's view.
  const proc = start(prepare({ ready: { delayMs: 3000, exitBefore: 3 } }));
  const seen = new Map();
  const webProcesses = () => descendants(proc.child.pid).filter((p) => p.comm === 'WebKitWebProces');
  const poll = setInterval(() => { for (const p of descendants(proc.child.pid)) seen.set(p.pid, p.comm); }, 25);
  try {
    await waitFor(() => proc.out.stderr.includes('Лог:'), 60000, 'stderr');
    assert.match(proc.out.stderr, /^Myrelbrook Launcher startup failed: Launcher server exited: code=Some\(3\), signal=None\n/);
    const splash = await windowWithRole(proc, 'startup');
    await waitFor(async () => (await clientWindows()).find((w) => w.name === FAILED_TITLE), 30000, 'failure title');
    await waitFor(() => webProcesses().length === 1, 20000, 'only the splash\'s web process');
    assert.equal((await clientWindows()).filter((w) => w.role === 'main').length, 0);
    await run('wmctrl', ['-i', '-c', splash.id]);
    assert.deepEqual(await within(proc.exited, 40000, 'exit after close'), { code: 0, signal: null });
    clearInterval(poll);
    const left = () => [...seen].filter(([pid]) => { try { process.kill(pid, 0); return true; } catch { return false; } });
    await waitFor(() => left().length === 0, 20000, `no process of the run left: ${JSON.stringify(left())}`);
  } finally {
    clearInterval(poll);
    await cleanup(proc);
  }
});
