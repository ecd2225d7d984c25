// Tests of the stand-in update service: run with `node --test`.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, test } from 'node:test';

const here = path.dirname(new URL(import.meta.url).pathname);
let dir;
let service;
let port;
let ca;
const scenarioPath = () => path.join(dir, 'scenario.json');
const logPath = () => path.join(dir, 'log.jsonl');

function setScenario(s) {
  fs.writeFileSync(scenarioPath(), JSON.stringify(s));
}

function readLog() {
  if (!fs.existsSync(logPath())) return [];
  return fs.readFileSync(logPath(), 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

async function waitFor(pred, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await pred();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('timed out waiting');
}

// A raw HTTPS exchange: returns the whole byte stream until the server closes,
// `until` says the answer is complete or the client leaves once `closeWhen`
// settles.
function exchange(request, { until, closeWhen } = {}) {
  return new Promise((resolve, reject) => {
    const leave = () => { s.destroy(); resolve({ data, closedByServer: false }); };
    const s = tls.connect({ host: '127.0.0.1', port, ca, servername: 'localhost' }, () => s.write(request));
    if (closeWhen) closeWhen.then(leave, reject);
    let data = Buffer.alloc(0);
    s.on('data', (d) => {
      data = Buffer.concat([data, d]);
      if (until && until(data)) {
        s.destroy();
        resolve({ data, closedByServer: false });
      }
    });
    s.on('error', (e) => (e.code === 'ECONNRESET' ? resolve({ data, closedByServer: true }) : reject(e)));
    s.on('end', () => resolve({ data, closedByServer: true }));
    s.on('close', () => resolve({ data, closedByServer: true }));
  });
}

const get = (p, headers = {}) =>
  `GET ${p} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n${Object.entries(headers)
    .map(([k, v]) => `${k}: ${v}\r\n`)
    .join('')}\r\n`;

function split(data) {
  const i = data.indexOf('\r\n\r\n');
  const head = data.subarray(0, i).toString('latin1').split('\r\n');
  const headers = {};
  for (const l of head.slice(1)) {
    const j = l.indexOf(':');
    headers[l.slice(0, j).toLowerCase()] = l.slice(j + 1).trim();
  }
  return { status: Number(head[0].split(' ')[1]), statusLine: head[0], headers, body: data.subarray(i + 4) };
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'update-service-test-'));
  execFileSync(path.join(here, 'make-test-ca.sh'), [path.join(dir, 'ca')]);
  ca = fs.readFileSync(path.join(dir, 'ca', 'ca.pem'));
  const bytes = Buffer.alloc(1000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 3) & 0xff;
  fs.writeFileSync(path.join(dir, 'file.bin'), bytes);
  setScenario({});
  service = spawn(process.execPath, [
    path.join(here, 'update-service.mjs'), '--key', path.join(dir, 'ca', 'server.key'),
    '--cert', path.join(dir, 'ca', 'server.pem'), '--scenario', scenarioPath(), '--log', logPath(),
  ], { stdio: ['ignore', 'pipe', 'inherit'] });
  port = await new Promise((resolve) => {
    let out = '';
    service.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
  });
});

after(() => {
  service.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
});

test('release endpoint answers the scenario, re-read on every request', async () => {
  setScenario({ release: { json: { version: '0.6.3' }, headers: { 'X-Test': 'a' } } });
  let r = split((await exchange(get('/v1/updater/stable/linux/x86_64/0.6.2?intent=switch'))).data);
  assert.equal(r.status, 200);
  assert.equal(r.headers['x-test'], 'a');
  assert.deepEqual(JSON.parse(r.body), { version: '0.6.3' });
  setScenario({ release: { status: 204 } });
  r = split((await exchange(get('/v1/updater/beta/linux/x86_64/0.6.2'))).data);
  assert.equal(r.status, 204);
  assert.equal(r.body.length, 0);
  const log = readLog().filter((e) => e.path.startsWith('/v1/updater/'));
  assert.equal(log[0].query, 'intent=switch');
  assert.equal(log.at(-1).status, 204);
});

test('file ranges, probe body knob, per-attempt knobs', async () => {
  const file = path.join(dir, 'file.bin');
  const content = fs.readFileSync(file);
  setScenario({
    files: {
      '/f': {
        path: file,
        ranges: { 'bytes=0-0': { probeBody: 2 }, 'bytes=10-19': [{ status: 200 }, { contentRange: 'bytes 10-19/999' }, {}] },
      },
    },
  });
  let r = split((await exchange(get('/f', { Range: 'bytes=0-0' }))).data);
  assert.equal(r.status, 206);
  assert.equal(r.headers['content-range'], 'bytes 0-0/1000');
  assert.equal(r.body.length, 2);
  r = split((await exchange(get('/f', { Range: 'bytes=10-19' }))).data);
  assert.equal(r.status, 200);
  assert.deepEqual(r.body, content);
  r = split((await exchange(get('/f', { Range: 'bytes=10-19' }))).data);
  assert.equal(r.headers['content-range'], 'bytes 10-19/999');
  r = split((await exchange(get('/f', { Range: 'bytes=10-19' }))).data);
  assert.equal(r.headers['content-range'], 'bytes 10-19/1000');
  assert.deepEqual(r.body, content.subarray(10, 20));
  assert.deepEqual(readLog().filter((e) => e.range === 'bytes=10-19').map((e) => e.attempt), [1, 2, 3]);
});

test('framing knobs: no length, wrong length, extra bytes, drop, reason text', async () => {
  const file = path.join(dir, 'file.bin');
  const table = [
    { knobs: { contentLength: null }, check: (r) => { assert.equal(r.headers['content-length'], undefined); assert.equal(r.body.length, 1000); } },
    { knobs: { contentLength: 5 }, check: (r) => { assert.equal(r.headers['content-length'], '5'); assert.equal(r.body.length, 1000); } },
    { knobs: { extraBytes: 3 }, check: (r) => { assert.equal(r.headers['content-length'], '1003'); assert.equal(r.body.length, 1003); } },
    { knobs: { dropAfterBytes: 100 }, check: (r) => assert.equal(r.body.length, 100), end: 'dropped' },
    { knobs: { truncateBytes: 7, contentLength: null }, check: (r) => assert.equal(r.body.length, 7) },
    { knobs: { status: 404, reason: 'Gone Fishing' }, check: (r) => assert.equal(r.statusLine, 'HTTP/1.1 404 Gone Fishing') },
    { knobs: { chunked: true, chunkSize: 300 }, check: (r) => assert.equal(r.headers['transfer-encoding'], 'chunked') },
  ];
  for (const { knobs, check, end } of table) {
    setScenario({ files: { '/g': { path: file, ...knobs } } });
    const before = readLog().length;
    const r = split((await exchange(get('/g'))).data);
    check(r);
    const log = await waitFor(() => (readLog().length > before ? readLog() : null));
    assert.equal(log.at(-1).end, end ?? 'complete', JSON.stringify(knobs));
  }
});

test('redirect chains and other schemes', async () => {
  setScenario({ routes: { '/r': { redirect: 'file:///etc/passwd' } } });
  let r = split((await exchange(get('/hop/2/x?a=1'))).data);
  assert.equal(r.status, 302);
  assert.equal(r.headers.location, '/hop/1/x?a=1');
  r = split((await exchange(get('/hop/1/x?a=1'))).data);
  assert.equal(r.headers.location, '/x?a=1');
  r = split((await exchange(get('/r'))).data);
  assert.equal(r.headers.location, 'file:///etc/passwd');
});

test('a client that leaves mid-body is logged as gone, and stats keep the high-water mark', async () => {
  const file = path.join(dir, 'file.bin');
  setScenario({ files: { '/slow': { path: file, chunkSize: 10, chunkDelayMs: 500 } } });
  await fetchStats('reset');
  // All three leave once the service is serving all three at once.
  const allActive = waitFor(async () => (await fetchStats()).active === 3);
  const gone = await Promise.all([1, 2, 3].map(() => exchange(get('/slow'), { closeWhen: allActive })));
  assert.ok(gone.every((g) => !g.closedByServer));
  const entries = await waitFor(() => {
    const l = readLog().filter((e) => e.path === '/slow');
    return l.length === 3 ? l : null;
  });
  assert.ok(entries.every((e) => e.end === 'client-gone' && e.bytesSent < 1000));
  const stats = await fetchStats();
  assert.equal(stats.maxActive, 3);
});

test('stall before the head and after K bytes', async () => {
  const file = path.join(dir, 'file.bin');
  setScenario({ files: { '/stall': { path: file, stallAfterBytes: 10, stallMs: 60000 } } });
  // Wait for the ten bytes, then a little more: nothing further arrives.
  let tenBytes;
  const arrived = new Promise((r) => { tenBytes = r; });
  const r = await exchange(get('/stall'), {
    until: (d) => {
      if (d.indexOf('\r\n\r\n') >= 0 && d.length - d.indexOf('\r\n\r\n') - 4 >= 10) tenBytes();
      return d.indexOf('\r\n\r\n') >= 0 && d.length - d.indexOf('\r\n\r\n') - 4 > 10;
    },
    closeWhen: arrived.then(() => new Promise((done) => setTimeout(done, 500))),
  });
  assert.equal(split(r.data).body.length, 10);
  await waitFor(() => readLog().some((e) => e.path === '/stall' && e.end === 'client-gone'));
  setScenario({ files: { '/stall': { path: file, delayMs: 60000 } } });
  // Leaves while the service holds the head back.
  const held = waitFor(async () => (await fetchStats()).active === 1);
  const r2 = await exchange(get('/stall'), { closeWhen: held });
  assert.equal(r2.data.length, 0);
  await waitFor(() => readLog().filter((e) => e.path === '/stall' && e.end === 'client-gone').length === 2);
});

async function fetchStats(q) {
  const r = split((await exchange(get(q ? `/_stats?${q}` : '/_stats'))).data);
  return JSON.parse(r.body);
}
