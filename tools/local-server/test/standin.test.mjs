import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { readLog, startStandin, waitFor, writeScenario } from '../testing.mjs';

const dir = mkdtempSync(join(tmpdir(), 'standin-test-'));
after(() => rmSync(dir, { recursive: true, force: true }));

const token = 'a'.repeat(32);
const instanceId = 'b'.repeat(32);
let counter = 0;

async function start(scenario) {
  const n = ++counter;
  const logPath = join(dir, `log-${n}.jsonl`);
  const env = {
    STANDIN_LOG: logPath,
    PORT: '0',
    MYRELBROOK_DESKTOP_TOKEN: token,
    MYRELBROOK_DESKTOP_INSTANCE_ID: instanceId,
  };
  if (scenario) env.STANDIN_SCENARIO = writeScenario(join(dir, `scenario-${n}.json`), scenario);
  const s = await startStandin({ env });
  return { ...s, logPath };
}

async function readyPort(s) {
  const line = await waitFor(() => s.lines.stdout.find((l) => l.startsWith('MYRELBROOK_READY ')), 20000, 'READY');
  return Number(line.split(' ')[1]);
}

const headers = { cookie: `myrelbrook_desktop=${token}`, 'x-myrelbrook-api-version': '1' };

test('announces an ephemeral port and answers health as this instance', async () => {
  const s = await start();
  const port = await readyPort(s);
  assert.ok(port > 0 && port < 65536);
  const reply = await fetch(`http://127.0.0.1:${port}/api/health`, { headers });
  assert.equal(reply.headers.get('x-myrelbrook-api-version'), '1');
  assert.deepEqual(await reply.json(), { apiVersion: 1, instanceId, ready: true });
  s.child.stdin.end();
  assert.deepEqual(await s.exited, { code: 0, signal: null });
});

test('the shutdown line and the end of stdin each end it with 0', async () => {
  const a = await start();
  await readyPort(a);
  a.child.stdin.write('{"instanceId":"other","type":"shutdown"}\n');
  a.child.stdin.write(`{"instanceId":"${instanceId}","type":"shutdown"}\n`);
  assert.deepEqual(await a.exited, { code: 0, signal: null });
  const stdin = readLog(a.logPath).filter((e) => e.type === 'stdin');
  assert.equal(stdin.length, 2);
  assert.equal(stdin[1].line, `{"instanceId":"${instanceId}","type":"shutdown"}`);
  assert.equal(Buffer.from(stdin[1].hex, 'hex').toString(), `${stdin[1].line}\n`);

  const b = await start();
  await readyPort(b);
  b.child.stdin.end();
  assert.deepEqual(await b.exited, { code: 0, signal: null });
  assert.ok(readLog(b.logPath).some((e) => e.type === 'stdin-eof'));
});

test('readiness lines on SIGUSR2, as many as asked, after the first one', async () => {
  const s = await start({ output: { readyOnSignal: 25000 } });
  const port = await readyPort(s);
  await waitFor(() => readLog(s.logPath).some((e) => e.type === 'listening'), 60000, 'listening');
  s.child.kill('SIGUSR2');
  await waitFor(() => readLog(s.logPath).some((e) => e.type === 'ready-flood-done'), 60000, 'flood done');
  await waitFor(() => s.lines.stdout.length >= 25001, 60000, 'all lines read');
  assert.equal(s.lines.stdout.filter((l) => l === `MYRELBROOK_READY ${port}`).length, 25001);
  s.child.stdin.end();
  assert.deepEqual(await s.exited, { code: 0, signal: null });
});

test('an unknown scenario key is refused with exit 2', async () => {
  const s = await start({ health: { colour: 'red' } });
  const { code } = await s.exited;
  assert.equal(code, 2);
  assert.match(s.lines.stderr.join('\n'), /unknown scenario key 'health\.colour'/);
});

test('acknowledged turns true after the page reports ready', async () => {
  const s = await start();
  const port = await readyPort(s);
  const status = async () => (await fetch(`http://127.0.0.1:${port}/api/ui/startup-status`, { headers })).json();
  assert.equal((await status()).acknowledged, false);
  const ready = await fetch(`http://127.0.0.1:${port}/api/ui/ready`, {
    method: 'POST',
    headers: { ...headers, 'content-type': 'application/json' },
    body: JSON.stringify({ releaseId: 'standin-1' }),
  });
  assert.equal(ready.status, 200);
  assert.equal((await status()).acknowledged, true);
  s.child.stdin.end();
  await s.exited;
  const requests = readLog(s.logPath).filter((e) => e.type === 'request');
  assert.deepEqual(
    requests.map((r) => `${r.method} ${r.path}`),
    ['GET /api/ui/startup-status', 'POST /api/ui/ready', 'GET /api/ui/startup-status'],
  );
  assert.deepEqual(requests[1].body, '{"releaseId":"standin-1"}');
});

test('wrong cookies are logged, and refused when checks are enforced', async () => {
  const s = await start({ checks: { enforce: true } });
  const port = await readyPort(s);
  const refused = await fetch(`http://127.0.0.1:${port}/api/health`, { headers: { 'x-myrelbrook-api-version': '1' } });
  assert.equal(refused.status, 401);
  assert.match((await refused.json()).error, /cookie/);
  const accepted = await fetch(`http://127.0.0.1:${port}/api/health`, { headers });
  assert.equal(accepted.status, 200);
  s.child.stdin.end();
  await s.exited;
  const mismatches = readLog(s.logPath).filter((e) => e.type === 'mismatch');
  assert.equal(mismatches.length, 1);
  assert.equal(mismatches[0].what, 'cookie');
});

test('scripted replies: a route error, a padded health body, a missing version header', async () => {
  const s = await start({
    health: { padTo: 4096, versionHeader: null },
    routes: { 'GET /api/ui/startup-status': { status: 503, error: 'busy', delayMs: 10 }, 'POST /api/ui/reject': { raw: 'oops' } },
  });
  const port = await readyPort(s);
  const health = await fetch(`http://127.0.0.1:${port}/api/health`, { headers });
  assert.equal(health.headers.get('x-myrelbrook-api-version'), null);
  const text = await health.text();
  assert.equal(Buffer.byteLength(text), 4096);
  assert.equal(JSON.parse(text).instanceId, instanceId);
  const status = await fetch(`http://127.0.0.1:${port}/api/ui/startup-status`, { headers });
  assert.equal(status.status, 503);
  assert.deepEqual(await status.json(), { error: 'busy' });
  const reject = await fetch(`http://127.0.0.1:${port}/api/ui/reject`, { method: 'POST', headers });
  assert.equal(await reject.text(), 'oops');
  s.child.stdin.end();
  assert.deepEqual(await s.exited, { code: 0, signal: null });
});

test('launcher-update replies: scripted lists whose last entry repeats, echo, header, close', async () => {
  const s = await start({
    launcherUpdate: {
      claim: [
        { body: { sequence: '{sequence}', allowed: false, lease: null } },
        { body: { sequence: '{sequence}', allowed: true, lease: 'lease-{x}' }, versionHeader: '2', delayMs: 50 },
      ],
      release: [{ close: true }, { body: { sequence: '{sequence}', released: true } }],
    },
  });
  const port = await readyPort(s);
  const post = (path, sequence) => fetch(`http://127.0.0.1:${port}${path}`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify({ sequence }),
  });
  const refused = await post('/api/launcher-update/claim', 1);
  assert.deepEqual(await refused.json(), { sequence: 1, allowed: false, lease: null });
  for (const n of [2, 3]) {
    const allowed = await post('/api/launcher-update/claim', n);
    assert.equal(allowed.headers.get('x-myrelbrook-api-version'), '2');
    assert.deepEqual(await allowed.json(), { sequence: n, allowed: true, lease: 'lease-{x}' });
  }
  await assert.rejects(post('/api/launcher-update/release', 3));
  const released = await post('/api/launcher-update/release', 3);
  assert.deepEqual(await released.json(), { sequence: 3, released: true });

  const d = await start();
  const dport = await readyPort(d);
  const claim = await fetch(`http://127.0.0.1:${dport}/api/launcher-update/claim`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: '{"sequence":5}',
  });
  assert.deepEqual(await claim.json(), { sequence: 5, allowed: true, lease: 'standin-lease-5' });
  s.child.stdin.end();
  d.child.stdin.end();
  await s.exited;
  await d.exited;
});
