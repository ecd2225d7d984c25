#!/usr/bin/env node
// Stand-in for the local launcher server `myrelbrook-server`, for tests and
// ./scripts/run. Not shipped. The process contract lives here; the routes,
// the scenario, the log and the page have their own modules.
//
//   local-server.mjs [--scenario FILE] [--log FILE]
//   (or STANDIN_SCENARIO / STANDIN_LOG in the environment)
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';

import { createEventStreams } from './local-server/events.mjs';
import { FixtureError, createScripts } from './local-server/fixtures.mjs';
import { bytesValue, createLog } from './local-server/log.mjs';
import { pageHtml, pageScript } from './local-server/page.mjs';
import { createRoutes, nativeRoutes } from './local-server/routes.mjs';
import { loadScenario } from './local-server/scenario.mjs';
import { basePolicy, contentType, fileUnder, loadSite, sitePage } from './local-server/site.mjs';
import { createTextures, loadWorld, swapParts } from './local-server/worlds.mjs';

const ENV_NAMES = [
  'MYRELBROOK_RESOURCE_DIR',
  'MYRELBROOK_DATA_DIR',
  'MYRELBROOK_INSTALL_LOCAL_GAME',
  'MYRELBROOK_BINARY_CHANNEL',
  'MYRELBROOK_RELEASE_ID',
  'MYRELBROOK_API_URL',
  'MYRELBROOK_PROFILE_ID',
  'MYRELBROOK_PROFILE_CHANNEL',
  'MYRELBROOK_GAME_SERVER_HOST',
  'MYRELBROOK_GAME_SERVER_PORT',
  'MYRELBROOK_MANIFEST_PUBLIC_KEY_FILE',
  'MYRELBROOK_DESKTOP_TOKEN',
  'MYRELBROOK_DESKTOP_INSTANCE_ID',
  'MYRELBROOK_DESKTOP_PARENT',
  'PORT',
];

function argument(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

const scenario = loadScenario(argument('--scenario') ?? process.env.STANDIN_SCENARIO);
let site;
try {
  site = loadSite(scenario.ui);
} catch (error) {
  process.stderr.write(`standin: scenario: ${error.message}\n`);
  process.exit(2);
}
const log = createLog(argument('--log') ?? process.env.STANDIN_LOG);

// The fifteen values exactly as the kernel holds them (null when absent).
function rawEnvironment() {
  const values = Object.fromEntries(ENV_NAMES.map((n) => [n, null]));
  let raw;
  try {
    raw = readFileSync('/proc/self/environ');
  } catch {
    return values;
  }
  let start = 0;
  while (start < raw.length) {
    let end = raw.indexOf(0, start);
    if (end < 0) end = raw.length;
    const entry = raw.subarray(start, end);
    const eq = entry.indexOf(0x3d);
    if (eq > 0) {
      const name = entry.subarray(0, eq).toString('latin1');
      if (name in values) values[name] = bytesValue(entry.subarray(eq + 1));
    }
    start = end + 1;
  }
  return values;
}

function processGroup() {
  try {
    const stat = readFileSync('/proc/self/stat', 'latin1');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
  } catch {
    return null;
  }
}

// How long ago the kernel started this process (10 ms ticks), so a reader can
// tell the spawn from the interpreter's own start-up.
function processAgeMs() {
  try {
    const stat = readFileSync('/proc/self/stat', 'latin1');
    const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
    const uptime = Number(readFileSync('/proc/uptime', 'latin1').split(' ')[0]);
    return Math.round(uptime * 1000 - startTicks * 10);
  } catch {
    return null;
  }
}

const identity = {
  token: process.env.MYRELBROOK_DESKTOP_TOKEN ?? '',
  instanceId: process.env.MYRELBROOK_DESKTOP_INSTANCE_ID ?? '',
};

log.write('start', { pid: process.pid, pgid: processGroup(), ageMs: processAgeMs(), argv: process.argv.slice(2), env: rawEnvironment() });

const fill = (text) => String(text).replaceAll('{token}', identity.token).replaceAll('{instanceId}', identity.instanceId);

function print(stream, line) {
  (stream === 'stderr' ? process.stderr : process.stdout).write(`${line}\n`);
  log.write(stream, { line });
}

function exitNow(code, reason) {
  log.write('exit', { code, reason });
  process.exit(code);
}

function dieBySignal(signal, reason) {
  log.write('exit', { signal, reason });
  process.kill(process.pid, signal);
}

const state = {
  statusCount: 0,
  failCount: 0,
  rejectCount: 0,
  acknowledged: false,
  readyReports: [],
  claims: [],
  claimReplies: 0,
  releaseReplies: 0,
  worldName: scenario.world,
  world: loadWorld(scenario.world),
  pageReleaseId() {
    if (scenario.page.releaseId !== null) return scenario.page.releaseId;
    return scenario.startupStatus.replies[0]?.body?.releaseId ?? null;
  },
};

// With a built site and no scripted start-up status, the status names the
// site's release, as the real server reports the release it serves.
if (site.release && scenario.defaultStatus !== false) {
  scenario.startupStatus.replies = scenario.startupStatus.replies.map((r) => ({
    ...r,
    body: { ...r.body, releaseId: site.release.releaseId },
  }));
}

const textures = createTextures();
const routes = createRoutes({
  scenario,
  state,
  identity,
  site,
  world: () => state.world,
  pristine: () => loadWorld(state.worldName),
  textures,
  // Install routes report on the open event streams, as the real service does.
  emit: (events) => streams.emit({ events }),
});
const streams = createEventStreams({ log, retryMs: scenario.events.retryMs });
const scripts = createScripts({ log });
try {
  for (const script of scenario.scripts) scripts.add(script);
} catch (error) {
  process.stderr.write(`standin: scenario: scripts: ${error.message}\n`);
  log.write('exit', { code: 2, reason: 'bad-scenario' });
  process.exit(2);
}

// --- HTTP ------------------------------------------------------------------

function cookieValue(header, name) {
  for (const part of String(header ?? '').split(';')) {
    const [k, ...v] = part.trim().split('=');
    if (k === name) return v.join('=');
  }
  return undefined;
}

function send(res, reply) {
  const status = reply.status ?? 200;
  const headers = {};
  const version = 'versionHeader' in reply ? reply.versionHeader : '1';
  if (version !== null && version !== undefined) headers['x-myrelbrook-api-version'] = String(version);
  let body;
  if (reply.raw !== undefined && reply.raw !== null) {
    body = Buffer.isBuffer(reply.raw) ? reply.raw : String(reply.raw);
    headers['content-type'] = reply.contentType ?? 'text/plain; charset=utf-8';
  } else {
    const value = reply.error !== undefined && reply.body === undefined ? { error: reply.error } : reply.body;
    // Scripted texts may name the run's secrets as {token} and {instanceId}.
    body = fill(JSON.stringify(value === undefined ? {} : value));
    headers['content-type'] = reply.contentType ?? 'application/json';
  }
  if (reply.headers) Object.assign(headers, reply.headers);
  headers['content-length'] = Buffer.byteLength(body);
  res.writeHead(status, headers);
  res.end(body);
  const logged = Buffer.isBuffer(body) ? `(${body.length} bytes)` : body;
  return { status, body: logged };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The checks the real server makes: the desktop cookie on every API call,
// the version header on calls that can carry one.
function check(req, key, path, id) {
  const problems = [];
  if (!path.startsWith('/api/')) return problems;
  const cookie = cookieValue(req.headers.cookie, 'myrelbrook_desktop');
  if (cookie !== identity.token) problems.push({ what: 'cookie', got: cookie ?? null });
  const headerless = path === '/api/events' || path.endsWith('.png');
  const version = req.headers['x-myrelbrook-api-version'];
  if (!headerless && version !== '1') problems.push({ what: 'version', got: version ?? null });
  for (const p of problems) log.write('mismatch', { id, route: key, native: nativeRoutes.has(key), ...p });
  return problems;
}

// A file of one of the site's folders, or null when it has none there.
function siteFile(root, path, extraHeaders = {}) {
  const file = fileUnder(root, path);
  if (!file) return null;
  const headers = { 'cache-control': 'no-store', ...extraHeaders };
  if (file.endsWith('.html')) headers['content-security-policy'] = basePolicy();
  return { raw: readFileSync(file), contentType: contentType(file), versionHeader: null, headers };
}

const notFound = (id, path) => {
  log.write('not-found', { id, path });
  return { status: 404, raw: 'Not found', versionHeader: null };
};

// The page of "/": checks the desktop token and sets the cookie as the real
// server does; `entry` replaces the site's script (harness pages).
function page(id, query, { entry = null } = {}) {
  const params = new URLSearchParams(query);
  const token = params.get('desktop_token');
  log.write('page', { id, desktopToken: token, uiSession: params.get('ui_session') });
  if (token !== identity.token) {
    log.write('mismatch', { id, route: 'GET /', what: 'desktop_token', got: token });
    if (scenario.checks.enforce) return { status: 401, raw: 'Unauthorized', versionHeader: null };
  }
  const headers = { 'set-cookie': `myrelbrook_desktop=${identity.token}; Path=/; HttpOnly; SameSite=Strict` };
  if (!site.dir) return { raw: pageHtml(), contentType: 'text/html; charset=utf-8', versionHeader: null, headers };
  return {
    raw: sitePage(site, { entry }),
    contentType: 'text/html; charset=utf-8',
    versionHeader: null,
    headers: { ...headers, 'cache-control': 'no-store', 'content-security-policy': basePolicy() },
  };
}

const done = (body = {}) => ({ body: { ok: true, ...body } });
const refused = (error) => ({ status: 400, body: { error } });

// Test controls: POST with a JSON body (no cookie needed), and the GETs that
// serve harness pages and their modules.
function control(method, path, query, json, res, id) {
  if (method === 'GET') {
    if (path === '/__test/page.js') {
      return {
        raw: pageScript({ releaseId: state.pageReleaseId(), shellCalls: scenario.page.shellCalls }),
        contentType: 'text/javascript; charset=utf-8',
        versionHeader: null,
      };
    }
    const name = /^\/__test\/page\/([A-Za-z0-9_-]+)$/.exec(path)?.[1];
    if (name) {
      if (!site.dir || !fileUnder(site.testPages, `${name}.mjs`)) return notFound(id, path);
      return page(id, query, { entry: `/__test/pages/${name}.mjs` });
    }
    // The page's relative links (styles, fonts, icons) resolve under /__test/page/.
    if (path.startsWith('/__test/page/') && site.dir) return siteFile(site.dir, path.slice('/__test/page/'.length)) ?? notFound(id, path);
    if (path.startsWith('/__test/pages/')) return siteFile(site.testPages, path.slice('/__test/pages/'.length)) ?? notFound(id, path);
    if (path.startsWith('/__test/src/')) return siteFile(site.sources, path.slice('/__test/src/'.length)) ?? notFound(id, path);
    if (path === '/__test/driver.mjs' && site.driver) {
      return { raw: readFileSync(site.driver), contentType: 'text/javascript; charset=utf-8', versionHeader: null, headers: { 'cache-control': 'no-store' } };
    }
    if (path === '/__test/held') return { body: { held: scripts.heldRequests() } };
    if (path === '/__test/streams') return { body: { open: streams.count } };
    return { status: 404, body: { error: 'unknown control endpoint' } };
  }
  if (method !== 'POST') return { status: 405, body: { error: 'controls take POST' } };
  switch (path) {
    case '/__test/stdout':
    case '/__test/stderr':
      print(path.slice('/__test/'.length), fill(json?.line ?? ''));
      return done();
    case '/__test/report':
      log.write('page-report', { id, report: json });
      return done();
    case '/__test/exit':
      res.on('finish', () =>
        setImmediate(() => (json?.signal ? dieBySignal(json.signal, 'request') : exitNow(json?.code ?? 0, 'request'))),
      );
      return done();
    case '/__test/emit': {
      const events = json?.events ?? (json?.event !== undefined ? [json.event] : []);
      if (!Array.isArray(events)) return refused('events must be a list');
      if (json?.raw !== undefined && typeof json.raw !== 'string') return refused('raw must be text');
      return done({ streams: streams.emit({ events, raw: json?.raw ?? '' }) });
    }
    case '/__test/drop-stream': {
      const hint = json?.retryMs ?? null;
      if (hint !== null && (!Number.isInteger(hint) || hint < 0)) return refused('retryMs must be a whole number');
      return done({ dropped: streams.drop({ retryMs: hint }) });
    }
    case '/__test/fixture':
      try {
        const result = {};
        if (typeof json?.world === 'string') {
          state.world = loadWorld(json.world);
          state.worldName = json.world;
          result.world = json.world;
        } else if (json?.world !== undefined) {
          swapParts(state.world, json.world);
        }
        if (json?.scripts !== undefined || json?.route !== undefined) {
          const list = json.scripts ?? [Object.fromEntries(Object.entries(json).filter(([k]) => k !== 'world'))];
          if (!Array.isArray(list)) throw new FixtureError('scripts must be a list');
          result.scripted = list.map((s) => scripts.add(s));
        }
        log.write('fixture', { id, ...result, parts: json?.world && typeof json.world === 'object' ? Object.keys(json.world) : undefined });
        return done(result);
      } catch (error) {
        return refused(error.message);
      }
    case '/__test/release':
      return done({ released: scripts.release(json?.route ?? null) });
    default:
      return { status: 404, body: { error: 'unknown control endpoint' } };
  }
}

async function api(req, res, { id, method, path, query, json, body, lookup }) {
  const key = `${method} ${path}`;
  const tableKey = lookup?.key ?? key;
  const problems = check(req, tableKey, path, id);
  if (problems.length && scenario.checks.enforce) {
    return { status: 401, body: { error: `Refused: wrong ${problems.map((p) => p.what).join(' and ')}` } };
  }
  const script = scripts.take(key, tableKey);
  if (script?.hold && !(await scripts.hold(id, tableKey, res))) return null;
  let reply;
  if (script?.answers) {
    reply = script.reply;
  } else {
    const override = scenario.routes[key] ?? scenario.routes[tableKey];
    const handler = lookup ? routes.handlers[lookup.key] : null;
    if (override) reply = override;
    else if (handler) reply = handler({ params: lookup.params, json, body, query, headers: req.headers });
    else reply = { status: 404, body: { error: `No route ${key}` } };
    if (script) reply = { ...reply, ...script.reply };
  }
  return reply;
}

let requestCount = 0;
const inFlight = new Map();

async function handle(req, res) {
  const id = ++requestCount;
  const q = req.url.indexOf('?');
  const path = q >= 0 ? req.url.slice(0, q) : req.url;
  const query = q >= 0 ? req.url.slice(q + 1) : '';
  const method = req.method;
  const lookup = path.startsWith('/api/') ? routes.lookup(method, path) : null;
  const route = lookup?.key ?? `${method} ${path}`;
  inFlight.set(route, (inFlight.get(route) ?? 0) + 1);
  res.on('close', () => {
    inFlight.set(route, inFlight.get(route) - 1);
    // A client gone before its reply was complete: nothing of it is an error.
    if (!res.writableFinished) log.write('aborted', { id, route });
  });
  res.on('error', () => {});

  const chunks = [];
  try {
    for await (const chunk of req) chunks.push(chunk);
  } catch {
    return;
  }
  const body = Buffer.concat(chunks);
  log.write('request', { id, method, path, query, headers: req.headers, body: bytesValue(body), route, inFlight: inFlight.get(route) });
  let json = null;
  try {
    json = body.length ? JSON.parse(body.toString('utf8')) : null;
  } catch {
    json = null;
  }

  let reply;
  if (path.startsWith('/__test/')) {
    reply = control(method, path, query, json, res, id);
  } else if (method === 'GET' && (path === '/' || (site.dir && path === '/index.html'))) {
    reply = page(id, query);
  } else if (path.startsWith('/api/') || !site.dir) {
    reply = await api(req, res, { id, method, path, query, json, body, lookup });
  } else if (method === 'GET' && path === '/favicon.ico' && !fileUnder(site.dir, 'favicon.ico')) {
    // A plain browser asks for it by itself; the launcher's web view does not.
    reply = { status: 204, raw: '', versionHeader: null };
  } else {
    reply = (method === 'GET' && siteFile(site.dir, path)) || notFound(id, path);
  }
  if (!reply || res.destroyed) return;

  if (reply.stream) {
    streams.attach(id, res);
    log.write('reply', { id, status: 200, body: '(event stream)' });
    return;
  }
  if (reply.delayMs) await sleep(reply.delayMs);
  if (res.destroyed) return;
  if (reply.close) {
    // The connection goes without any answer.
    log.write('reply', { id, status: null, body: '(closed)' });
    req.socket.destroy();
    return;
  }
  const result = send(res, reply);
  log.write('reply', { id, status: result.status, body: result.body });
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((error) => {
    log.write('error', { message: String(error?.stack ?? error) });
    if (!res.headersSent && !res.destroyed) send(res, { status: 500, body: { error: String(error?.message ?? error) } });
  });
});
server.keepAliveTimeout = 1000;

// --- stop ------------------------------------------------------------------

let stopping = false;

function handOff() {
  // A detached holder keeps the listening socket (and so the port) open.
  const holder = spawn(
    process.execPath,
    [
      '-e',
      `process.on('message', (m, srv) => { srv.on('connection', (s) => s.destroy()); process.disconnect(); ` +
        `setTimeout(() => process.exit(0), ${Number(scenario.shutdown.holdMs)}); });`,
    ],
    { detached: true, stdio: ['ignore', 'ignore', 'ignore', 'ipc'] },
  );
  log.write('handoff', { pid: holder.pid, holdMs: scenario.shutdown.holdMs });
  holder.send('server', server, () => {
    holder.unref();
    server.close();
    exitNow(0, 'shutdown');
  });
}

function onShutdown(reason) {
  if (stopping) return;
  const mode = scenario.shutdown.mode;
  log.write('shutdown', { reason, mode });
  if (mode === 'ignore') return;
  stopping = true;
  if (mode === 'delay') setTimeout(() => exitNow(0, reason), scenario.shutdown.delayMs);
  else if (mode === 'handoff') handOff();
  else exitNow(0, reason);
}

let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  let lf;
  while ((lf = pending.indexOf(0x0a)) >= 0) {
    const bytes = pending.subarray(0, lf + 1);
    pending = pending.subarray(lf + 1);
    const line = bytes.subarray(0, lf);
    log.write('stdin', { line: bytesValue(line), hex: bytes.toString('hex') });
    let message = null;
    try {
      message = JSON.parse(line.toString('utf8'));
    } catch {
      message = null;
    }
    if (message?.type === 'shutdown' && message.instanceId === identity.instanceId) onShutdown('shutdown');
  }
});
process.stdin.on('end', () => {
  if (pending.length) log.write('stdin', { line: bytesValue(pending), hex: pending.toString('hex'), unterminated: true });
  log.write('stdin-eof', {});
  onShutdown('stdin-eof');
});
process.stdin.on('error', () => {});

// --- start -----------------------------------------------------------------

async function unusedPort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

async function start() {
  const port = Number(process.env.PORT ?? 0) || 0;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const actual = server.address().port;
  log.write('listening', { port: actual });

  // Counted from listening, whatever the readiness does meanwhile.
  const selfExit = scenario.selfExit;
  if (selfExit.afterMs !== null) {
    setTimeout(() => {
      if (selfExit.signal) dieBySignal(selfExit.signal, 'self-exit');
      else exitNow(selfExit.code, 'self-exit');
    }, selfExit.afterMs);
  }

  const out = scenario.output;
  for (const line of out.stdout) print('stdout', fill(line));
  for (const line of out.stderr) print('stderr', fill(line));
  if (out.longLine) {
    const l = out.longLine;
    const f = l.fill ?? 'x';
    const text = f.repeat(l.before ?? 0) + fill(l.text ?? '') + f.repeat(l.after ?? 0);
    process.stdout.write(l.newline === false ? text : `${text}\n`);
    log.write('long-line', { bytes: Buffer.byteLength(text), newline: l.newline !== false });
  }
  if (out.grandchildMs > 0) {
    const child = spawn(process.execPath, ['-e', `setTimeout(() => {}, ${Number(out.grandchildMs)})`], {
      stdio: ['ignore', 'inherit', 'ignore'],
    });
    child.unref();
    log.write('grandchild', { pid: child.pid });
  }

  if (scenario.ready.delayMs) await sleep(scenario.ready.delayMs);
  if (scenario.ready.exitBefore !== null) exitNow(scenario.ready.exitBefore, 'exit-before-ready');
  const spare = scenario.ready.lines.some((l) => l.includes('{unusedPort}')) ? await unusedPort() : 0;
  for (const [i, line] of scenario.ready.lines.entries()) {
    if (i > 0 && scenario.ready.gapMs) await sleep(scenario.ready.gapMs);
    print('stdout', line.replaceAll('{unusedPort}', String(spare)).replaceAll('{port}', String(actual)));
  }

  if (out.chatty.lines > 0) {
    const line = 'c'.repeat(Math.max(0, out.chatty.bytes));
    for (let i = 0; i < out.chatty.lines; i++) process.stdout.write(`${line}\n`);
    log.write('chatty-done', { lines: out.chatty.lines, bytes: out.chatty.bytes });
  }
  if (out.readyOnSignal > 0) floodReadinessOnSignal(out.readyOnSignal, actual);

}

// On SIGUSR2 (the test decides when the launcher's start-up is over): `count`
// valid readiness lines, written with back-pressure, then `ready-flood-done`.
function floodReadinessOnSignal(count, port) {
  process.on('SIGUSR2', async () => {
    const batch = `MYRELBROOK_READY ${port}\n`.repeat(10000);
    for (let left = count; left > 0; left -= 10000) {
      const text = left >= 10000 ? batch : `MYRELBROOK_READY ${port}\n`.repeat(left);
      if (!process.stdout.write(text)) await new Promise((resolve) => process.stdout.once('drain', resolve));
    }
    process.stdout.write('', () => log.write('ready-flood-done', { lines: count }));
  });
}

start().catch((error) => {
  process.stderr.write(`standin: ${error.message}\n`);
  log.write('error', { message: error.message });
  exitNow(1, 'start-failed');
});
