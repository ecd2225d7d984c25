#!/usr/bin/env node
// Stand-in update service for tests: HTTPS on loopback, release endpoint,
// installer files with byte ranges, and fault knobs read from a scenario
// file on every request. HTTP/1.1 is written by hand so that every byte of
// the framing can be bent (no length, wrong lengths, drops, stalls).
//
//   node tools/update-service.mjs --key server.key --cert server.pem \
//        --scenario scenario.json --log requests.jsonl [--port 0] [--host 127.0.0.1]
//
// Prints "PORT <n>" on stdout once it listens. See README.md for the scenario.
import fs from 'node:fs';
import tls from 'node:tls';

const REASONS = {
  200: 'OK', 204: 'No Content', 206: 'Partial Content', 301: 'Moved Permanently', 302: 'Found',
  303: 'See Other', 307: 'Temporary Redirect', 308: 'Permanent Redirect', 400: 'Bad Request',
  403: 'Forbidden', 404: 'Not Found', 416: 'Range Not Satisfiable', 500: 'Internal Server Error',
  502: 'Bad Gateway', 503: 'Service Unavailable',
};

function parseArgs(argv) {
  const out = { host: '127.0.0.1', port: 0 };
  for (let i = 0; i < argv.length; i += 2) {
    const k = argv[i].replace(/^--/, '');
    out[k] = argv[i + 1];
  }
  for (const need of ['key', 'cert', 'scenario', 'log']) {
    if (!out[need]) {
      process.stderr.write(`update-service: --${need} is required\n`);
      process.exit(2);
    }
  }
  out.port = Number(out.port);
  return out;
}

const args = parseArgs(process.argv.slice(2));
const stats = { active: 0, maxActive: 0, requests: 0 };
const attempts = new Map();
let nextConn = 1;

function readScenario() {
  try {
    return JSON.parse(fs.readFileSync(args.scenario, 'utf8'));
  } catch (e) {
    if (e.code === 'ENOENT') return {};
    throw e;
  }
}

function writeLog(entry) {
  fs.appendFileSync(args.log, JSON.stringify(entry) + '\n');
}

class ClientGone extends Error {}

// One TLS connection: parses request heads, answers them one at a time.
class Connection {
  constructor(socket) {
    this.id = nextConn++;
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.busy = false;
    this.closed = false;
    this.waiters = new Set();
    this.sentOnConn = 0;
    this.startedAt = Date.now();
    socket.on('data', (d) => {
      this.buffer = Buffer.concat([this.buffer, d]);
      this.pump();
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      this.closed = true;
      for (const w of this.waiters) w();
      this.waiters.clear();
    });
  }

  // Resolves after ms, or early when the peer goes away.
  sleep(ms) {
    return new Promise((resolve) => {
      if (this.closed) return resolve();
      const done = () => {
        clearTimeout(t);
        this.waiters.delete(done);
        resolve();
      };
      const t = setTimeout(done, ms);
      this.waiters.add(done);
    }).then(() => {
      if (this.closed) throw new ClientGone();
    });
  }

  write(buf) {
    if (this.closed || this.socket.destroyed) return Promise.reject(new ClientGone());
    return new Promise((resolve, reject) => {
      const ok = this.socket.write(buf, (err) => {
        if (err) reject(new ClientGone());
        else if (ok) resolve();
      });
      if (!ok) {
        const onDrain = () => { this.waiters.delete(onClose); resolve(); };
        const onClose = () => { this.socket.off('drain', onDrain); reject(new ClientGone()); };
        this.socket.once('drain', onDrain);
        this.waiters.add(onClose);
      }
    });
  }

  pump() {
    if (this.busy || this.closed) return;
    const end = this.buffer.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = this.buffer.subarray(0, end).toString('latin1');
    this.buffer = this.buffer.subarray(end + 4);
    this.busy = true;
    handle(this, parseRequest(head)).finally(() => {
      this.busy = false;
      if (this.keepOpen) this.pump();
    });
  }
}

function parseRequest(head) {
  const lines = head.split('\r\n');
  const [method, target = '/'] = lines[0].split(' ');
  const headers = {};
  for (const line of lines.slice(1)) {
    const i = line.indexOf(':');
    if (i <= 0) continue;
    const name = line.slice(0, i).trim().toLowerCase();
    const value = line.slice(i + 1).trim();
    headers[name] = name in headers ? `${headers[name]}, ${value}` : value;
  }
  const q = target.indexOf('?');
  return {
    method,
    target,
    path: q < 0 ? target : target.slice(0, q),
    query: q < 0 ? '' : target.slice(q + 1),
    headers,
  };
}

function pickKnobs(entry, key, attempt) {
  if (!entry) return null;
  const { ranges, ...base } = entry;
  let over = ranges ? (ranges[key] ?? ranges['*']) : undefined;
  if (Array.isArray(over)) over = over.length ? over[Math.min(attempt - 1, over.length - 1)] : {};
  return { ...base, ...(over || {}) };
}

function bodyOf(knobs) {
  if (knobs.json !== undefined) return Buffer.from(JSON.stringify(knobs.json));
  if (knobs.bodyBase64 !== undefined) return Buffer.from(knobs.bodyBase64, 'base64');
  if (knobs.body !== undefined) return Buffer.from(String(knobs.body));
  if (knobs.bodyRepeat) return Buffer.alloc(knobs.bodyRepeat.count, knobs.bodyRepeat.text ?? ' ');
  return Buffer.alloc(0);
}

// Works out what to answer: status, headers, and where the body bytes come from.
function plan(req, scenario, attempt) {
  const rangeKey = req.headers.range ?? 'none';
  const hop = /^\/hop\/(\d+)\/(.*)$/.exec(req.path);
  if (hop) {
    const n = Number(hop[1]);
    const rest = (n > 1 ? `/hop/${n - 1}/${hop[2]}` : `/${hop[2]}`) + (req.query ? `?${req.query}` : '');
    return { knobs: {}, status: 302, location: rest, body: Buffer.alloc(0) };
  }
  let knobs = null;
  let file = null;
  if (scenario.routes && scenario.routes[req.path]) {
    knobs = pickKnobs(scenario.routes[req.path], rangeKey, attempt);
  } else if (req.path.startsWith('/v1/updater/') && scenario.release) {
    knobs = pickKnobs(scenario.release, rangeKey, attempt);
  } else if (scenario.files && scenario.files[req.path]) {
    knobs = pickKnobs(scenario.files[req.path], rangeKey, attempt);
    file = knobs.path;
  }
  if (!knobs) return { knobs: {}, status: 404, body: Buffer.from('not found\n'), type: 'text/plain' };
  if (knobs.redirect) {
    return { knobs, status: knobs.redirectStatus ?? 302, location: knobs.redirect, body: Buffer.alloc(0) };
  }
  if (!file) {
    const status = knobs.status ?? 200;
    return { knobs, status, body: status === 204 ? Buffer.alloc(0) : bodyOf(knobs), type: knobs.type ?? 'application/json' };
  }
  const total = fs.statSync(file).size;
  const m = req.headers.range !== undefined ? /^bytes=(\d+)-(\d*)$/.exec(req.headers.range) : null;
  let status = knobs.status;
  if (status !== undefined && status !== 200 && status !== 206) {
    return { knobs, status, body: Buffer.from('no installer here\n'), type: 'text/plain' };
  }
  if (status === 200 || knobs.ignoreRange || req.headers.range === undefined) {
    return { knobs, status: 200, file, start: 0, length: total, type: 'application/octet-stream' };
  }
  if (!m) return { knobs, status: 416, body: Buffer.alloc(0), contentRange: `bytes */${total}` };
  const start = Number(m[1]);
  let end = m[2] === '' ? total - 1 : Math.min(Number(m[2]), total - 1);
  if (start >= total || end < start) {
    return { knobs, status: 416, body: Buffer.alloc(0), contentRange: `bytes */${total}` };
  }
  const contentRange = `bytes ${start}-${end}/${total}`;
  if (start === 0 && end === 0 && knobs.probeBody !== undefined) end = knobs.probeBody - 1;
  return {
    knobs, status: 206, file, start, length: end - start + 1, contentRange, type: 'application/octet-stream',
  };
}

// The service's own statistics: neither logged nor counted.
async function answerStats(conn, req) {
  const body = Buffer.from(JSON.stringify(stats));
  if (req.query === 'reset') stats.maxActive = stats.active;
  conn.keepOpen = !/close/i.test(req.headers.connection ?? '');
  try {
    await respond(conn, req, { knobs: {}, status: 200, body, type: 'application/json' }, {});
  } catch {
    conn.keepOpen = false;
  }
}

async function handle(conn, req) {
  if (req.path === '/_stats') return answerStats(conn, req);
  const scenario = readScenario();
  const rangeKey = req.headers.range ?? 'none';
  const akey = `${req.path}\n${rangeKey}`;
  const attempt = (attempts.get(akey) ?? 0) + 1;
  attempts.set(akey, attempt);
  stats.active += 1;
  stats.requests += 1;
  stats.maxActive = Math.max(stats.maxActive, stats.active);
  const entry = {
    time: new Date().toISOString(), conn: conn.id, method: req.method, path: req.path, query: req.query,
    headers: req.headers, range: req.headers.range ?? null, attempt, active: stats.active, status: null,
    contentRange: null, bytesSent: 0, end: null,
  };
  conn.keepOpen = !/close/i.test(req.headers.connection ?? '');
  try {
    await respond(conn, req, plan(req, scenario, attempt), entry);
    if (!entry.end) entry.end = 'complete';
  } catch (e) {
    if (e instanceof ClientGone) {
      entry.end = 'client-gone';
    } else {
      entry.end = 'error';
      entry.error = String(e && e.stack ? e.stack : e);
      conn.socket.destroy();
    }
    conn.keepOpen = false;
  } finally {
    stats.active -= 1;
    entry.maxActive = stats.maxActive;
    writeLog(entry);
  }
}

async function respond(conn, req, p, entry) {
  const k = p.knobs;
  if (k.delayMs) await conn.sleep(k.delayMs);
  entry.status = p.status;
  const lines = [`HTTP/1.1 ${p.status} ${k.reason ?? REASONS[p.status] ?? 'Unknown'}`];
  const headers = [];
  if (p.type) headers.push(['Content-Type', p.type]);
  if (p.location) headers.push(['Location', p.location]);
  if (p.file) headers.push(['Accept-Ranges', 'bytes']);
  let contentRange = p.contentRange;
  if ('contentRange' in k) contentRange = k.contentRange;
  if (contentRange !== undefined && contentRange !== null) headers.push(['Content-Range', contentRange]);
  entry.contentRange = contentRange ?? null;

  const extra = k.extraBytes ?? 0;
  let bodyLength = (p.file ? p.length : p.body.length) + extra;
  if (k.truncateBytes !== undefined) bodyLength = Math.min(bodyLength, k.truncateBytes);
  let framing = 'length';
  if (k.chunked) framing = 'chunked';
  else if ('contentLength' in k && k.contentLength === null) framing = 'close';
  if (p.status === 204 || p.status === 304) framing = 'none';
  if (framing === 'length') {
    const announced = 'contentLength' in k ? k.contentLength : bodyLength;
    headers.push(['Content-Length', String(announced)]);
    if (announced !== bodyLength) conn.keepOpen = false;
  } else if (framing === 'chunked') {
    headers.push(['Transfer-Encoding', 'chunked']);
  }
  if (framing === 'close' || !conn.keepOpen) {
    headers.push(['Connection', 'close']);
    conn.keepOpen = false;
  }
  for (const [name, value] of Object.entries(k.headers ?? {})) {
    const i = headers.findIndex(([n]) => n.toLowerCase() === name.toLowerCase());
    if (i >= 0) headers.splice(i, 1);
    if (value !== null) headers.push([name, String(value)]);
  }
  for (const [n, v] of headers) lines.push(`${n}: ${v}`);
  await conn.write(Buffer.from(lines.join('\r\n') + '\r\n\r\n', 'latin1'));
  if (req.method === 'HEAD' || framing === 'none') {
    if (!conn.keepOpen) conn.socket.end();
    return;
  }

  const chunkSize = k.chunkSize ?? 16384;
  const dropAfter = k.dropAfterBytes;
  const stallAfter = k.stallAfterBytes;
  let fd = null;
  let pos = 0;
  try {
    if (p.file) fd = fs.openSync(p.file, 'r');
    while (pos < bodyLength) {
      let n = Math.min(chunkSize, bodyLength - pos);
      if (dropAfter !== undefined && pos + n > dropAfter) n = dropAfter - pos;
      if (stallAfter !== undefined && pos < stallAfter && pos + n > stallAfter) n = stallAfter - pos;
      if (stallAfter !== undefined && pos === stallAfter) await conn.sleep(k.stallMs ?? 3600_000);
      if (dropAfter !== undefined && pos >= dropAfter) break;
      const chunk = Buffer.alloc(n);
      const real = p.file ? p.length : p.body.length;
      const fromBody = Math.max(0, Math.min(n, real - pos));
      if (fromBody > 0) {
        if (p.file) fs.readSync(fd, chunk, 0, fromBody, p.start + pos);
        else p.body.copy(chunk, 0, pos, pos + fromBody);
      }
      if (fromBody < n) chunk.fill(0x78, fromBody);
      if (framing === 'chunked') await conn.write(Buffer.from(`${n.toString(16)}\r\n`));
      await conn.write(chunk);
      if (framing === 'chunked') await conn.write(Buffer.from('\r\n'));
      pos += n;
      entry.bytesSent = pos;
      conn.sentOnConn += n;
      if (k.rateBytesPerSec) {
        const due = conn.startedAt + (conn.sentOnConn / k.rateBytesPerSec) * 1000;
        const wait = due - Date.now();
        if (wait > 0) await conn.sleep(wait);
      }
      if (k.chunkDelayMs && pos < bodyLength) await conn.sleep(k.chunkDelayMs);
    }
  } finally {
    if (fd !== null) fs.closeSync(fd);
  }
  if (dropAfter !== undefined && pos >= dropAfter && pos < bodyLength) {
    entry.end = 'dropped';
    conn.keepOpen = false;
    conn.socket.destroy();
    return;
  }
  if (framing === 'chunked') await conn.write(Buffer.from('0\r\n\r\n'));
  if (!conn.keepOpen) conn.socket.end();
}

const server = tls.createServer({
  key: fs.readFileSync(args.key),
  cert: fs.readFileSync(args.cert),
  ALPNProtocols: ['http/1.1'],
});
server.on('secureConnection', (socket) => new Connection(socket));
server.on('tlsClientError', () => {});
server.listen(args.port, args.host, () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
const stop = () => {
  server.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
