// Helpers for tests that use the stand-in local server.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const standinEntry = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'local-server.mjs');

// Places the stand-in in `folder` as the executable `myrelbrook-server`
// (a symlink to the entry script, which starts with `#!/usr/bin/env node`).
export function installStandin(folder) {
  const target = join(folder, 'myrelbrook-server');
  symlinkSync(standinEntry, target);
  return target;
}

// Copies the launcher binary into `folder` (a symlink would resolve back to
// the build tree, which would then be the data root).
export function installLauncher(launcherPath, folder) {
  const target = join(folder, 'myrelbrook-launcher');
  copyFileSync(launcherPath, target);
  chmodSync(target, 0o755);
  return target;
}

export function writeScenario(path, scenario) {
  writeFileSync(path, JSON.stringify(scenario, null, 2));
  return path;
}

// Every event of a stand-in log so far (an absent log reads as empty). What
// follows the last line feed is a line still being written and is left out.
export function readLog(path) {
  if (!existsSync(path)) return [];
  const lines = readFileSync(path, 'utf8').split('\n');
  lines.pop();
  return lines.filter((l) => l.length > 0).map((l) => JSON.parse(l));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until `predicate()` is truthy; throws after `timeoutMs`.
export async function waitFor(predicate, timeoutMs = 20000, what = 'condition') {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Starts the stand-in directly (no launcher): resolves once its readiness
// line is out. `env` is added to this process's environment.
export async function startStandin({ env = {}, args = [] } = {}) {
  const child = spawn(process.execPath, [standinEntry, ...args], {
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const lines = { stdout: [], stderr: [] };
  const exited = new Promise((resolveExit) => child.on('exit', (code, signal) => resolveExit({ code, signal })));
  for (const name of ['stdout', 'stderr']) {
    let rest = '';
    child[name].setEncoding('utf8');
    child[name].on('data', (d) => {
      rest += d;
      let i;
      while ((i = rest.indexOf('\n')) >= 0) {
        lines[name].push(rest.slice(0, i));
        rest = rest.slice(i + 1);
      }
    });
  }
  return { child, lines, exited };
}

/**
 * A client of the stand-in's test controls at `origin` ("http://127.0.0.1:<port>").
 * Each call resolves with the control's JSON reply and rejects with its
 * `error` when the control refused.
 *
 * - `emit(events, {raw})`: sends the events (JSON values, each one default-type
 *   message) and then `raw` text as it is, in one write to every open stream;
 *   resolves {streams}: how many streams got them.
 * - `dropStream({retryMs})`: ends every open stream, with a retry hint first
 *   when given; resolves {dropped}.
 * - `script(route, reply, {times, hold})`: the next `times` (1) requests of
 *   the route key ("GET /api/profiles", or a table key with `:name`) get
 *   `reply` ({status, body, error, raw, contentType, versionHeader, delayMs,
 *   close}); with `hold` they wait for `release`; an empty reply lets the
 *   route answer as usual.
 * - `swapWorld(parts)`: replaces keys of world areas ({content: {servers: []}}),
 *   or, given a world's name, loads that world afresh.
 * - `release(route)`: lets held requests go (all, or those of one route key).
 * - `held()`, `streams()`: what waits and how many streams are open;
 *   `waitForHeld(route)` and `waitForStreams(n)` poll them.
 */
export function standinControls(origin) {
  const call = async (name, body) => {
    const res = await fetch(`${origin}/__test/${name}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    const json = await res.json();
    if (!res.ok) throw new Error(`/__test/${name}: ${res.status} ${json?.error ?? ''}`);
    return json;
  };
  const controls = {
    emit: (events = [], { raw } = {}) => call('emit', { events, raw }),
    dropStream: ({ retryMs } = {}) => call('drop-stream', { retryMs }),
    script: (route, reply = {}, { times, hold } = {}) => call('fixture', { route, ...reply, times, hold }),
    swapWorld: (parts) => call('fixture', { world: parts }),
    fixture: (body) => call('fixture', body),
    release: (route) => call('release', { route }),
    report: (body) => call('report', body),
    held: async () => (await call('held')).held,
    streams: async () => (await call('streams')).open,
    waitForHeld: (route, timeoutMs = 20000) =>
      waitFor(async () => (await controls.held()).find((h) => route === undefined || h.route === route), timeoutMs, `a held ${route ?? 'request'}`),
    waitForStreams: (n = 1, timeoutMs = 20000) =>
      waitFor(async () => (await controls.streams()) >= n, timeoutMs, `${n} open event stream(s)`),
  };
  return controls;
}

/**
 * Starts a stand-in on an ephemeral loopback port with its own desktop token
 * and instance id, and waits for its readiness line. `scenario` is written
 * to the scratch folder (`dir`, else a new temporary one removed by `stop`).
 * Relative `ui` paths in it are taken from the current folder.
 *
 * Resolves {origin, port, token, instanceId, logPath, log(), pageUrl(path),
 * controls, stop(), child, lines}. `pageUrl("/")` carries the desktop token,
 * as the launcher opens the page; `stop()` ends the process through its
 * standard input and resolves its exit; `log()` still reads the log after it.
 */
export async function launchStandin({ scenario = {}, dir = null, env = {}, timeoutMs = 20000 } = {}) {
  const scratch = dir ?? mkdtempSync(join(tmpdir(), 'standin-'));
  const token = randomBytes(16).toString('hex');
  const instanceId = randomBytes(16).toString('hex');
  const logPath = join(scratch, `standin-${instanceId.slice(0, 8)}.jsonl`);
  const ui = Object.fromEntries(Object.entries(scenario.ui ?? {}).map(([k, v]) => [k, v === null ? null : resolve(v)]));
  const scenarioPath = writeScenario(join(scratch, `scenario-${instanceId.slice(0, 8)}.json`), scenario.ui ? { ...scenario, ui } : scenario);
  const s = await startStandin({
    env: {
      ...env,
      PORT: '0',
      STANDIN_SCENARIO: scenarioPath,
      STANDIN_LOG: logPath,
      MYRELBROOK_DESKTOP_TOKEN: token,
      MYRELBROOK_DESKTOP_INSTANCE_ID: instanceId,
    },
  });
  const cleanup = () => {
    if (!dir) rmSync(scratch, { recursive: true, force: true });
  };
  let port;
  try {
    const line = await Promise.race([
      waitFor(() => s.lines.stdout.find((l) => l.startsWith('MYRELBROOK_READY ')), timeoutMs, 'the stand-in to be ready'),
      s.exited.then(({ code }) => {
        throw new Error(`stand-in exited with ${code}: ${s.lines.stderr.join('\n')}`);
      }),
    ]);
    port = Number(line.split(' ')[1]);
  } catch (error) {
    s.child.kill('SIGKILL');
    cleanup();
    throw error;
  }
  const origin = `http://127.0.0.1:${port}`;
  let stopped = null;
  let finalLog = null;
  return {
    ...s,
    origin,
    port,
    token,
    instanceId,
    logPath,
    log: () => finalLog ?? readLog(logPath),
    pageUrl: (path = '/') => `${origin}${path}${path.includes('?') ? '&' : '?'}desktop_token=${token}`,
    controls: standinControls(origin),
    stop() {
      if (!stopped) {
        s.child.stdin.end();
        stopped = s.exited.finally(() => {
          finalLog = readLog(logPath);
          cleanup();
        });
      }
      return stopped;
    },
  };
}

/**
 * Opens GET /api/events on a raw loopback socket with the desktop cookie, so
 * a test sees the stream as written: `status`, `headers`, and `chunks` (the
 * text of each HTTP chunk, one per write of the server). `ended` is set when
 * the server ends the stream; `close()` goes away as a client would.
 */
export async function openEventStream(origin, token) {
  const { port } = new URL(origin);
  const net = await import('node:net');
  const socket = net.connect(Number(port), '127.0.0.1');
  const stream = { status: null, headers: {}, chunks: [], ended: false, close: () => socket.destroy() };
  let buffer = Buffer.alloc(0);
  let inBody = false;
  const parse = () => {
    if (!inBody) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const [statusLine, ...lines] = buffer.subarray(0, end).toString('latin1').split('\r\n');
      stream.status = Number(statusLine.split(' ')[1]);
      for (const l of lines) {
        const i = l.indexOf(':');
        stream.headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
      }
      buffer = buffer.subarray(end + 4);
      inBody = true;
    }
    if (stream.headers['transfer-encoding'] !== 'chunked') {
      // A plain reply (a scripted failure): its body as one piece.
      if (buffer.length) stream.chunks.push(buffer.toString('utf8'));
      buffer = Buffer.alloc(0);
      return;
    }
    for (;;) {
      const lineEnd = buffer.indexOf('\r\n');
      if (lineEnd < 0) return;
      const size = parseInt(buffer.subarray(0, lineEnd).toString('latin1'), 16);
      if (buffer.length < lineEnd + 2 + size + 2) return;
      if (size === 0) {
        stream.ended = true;
        return;
      }
      stream.chunks.push(buffer.subarray(lineEnd + 2, lineEnd + 2 + size).toString('utf8'));
      buffer = buffer.subarray(lineEnd + 2 + size + 2);
    }
  };
  socket.on('data', (d) => {
    buffer = Buffer.concat([buffer, d]);
    parse();
  });
  socket.on('end', () => {
    stream.ended = true;
  });
  socket.on('error', () => {});
  await new Promise((resolveConnect, reject) => {
    socket.once('connect', resolveConnect);
    socket.once('error', reject);
  });
  socket.write(
    `GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAccept: text/event-stream\r\n` +
      `Cookie: myrelbrook_desktop=${token}\r\n\r\n`,
  );
  await waitFor(() => stream.status !== null && stream.chunks.length > 0, 20000, 'the event stream to open');
  return stream;
}
