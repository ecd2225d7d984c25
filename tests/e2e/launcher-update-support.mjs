// The launcher built with the test key beside the stand-in local server, and
// the stand-in update service over TLS with the test CA serving release
// 0.6.3 signed at run time with the build's test key. Shared by the update
// tests that drive the page's shell calls and those that run the real page.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';

import { installLauncher, installStandin, readLog, waitFor, writeScenario } from '../../tools/local-server/testing.mjs';
import { spawnCollecting } from './startup-support.mjs';

const source = () => process.env.MYRELBROOK_SOURCE_DIR;
const binary = () => path.join(process.env.MYRELBROOK_BINARY_DIR, 'myrelbrook-launcher-testkey');
// The build's own test key pair, the one the test-key launcher holds.
const keyDir = () => path.join(process.env.MYRELBROOK_BINARY_DIR, 'test-signing-key');
export const RELEASE_ID = 'launcher-v0.6.3:1-1:linux-x86_64';

function sign(file) {
  execFileSync('minisign', ['-S', '-s', path.join(keyDir(), 'test.key'), '-m', file, '-x', `${file}.minisig`], { stdio: 'ignore' });
  return Buffer.from(fs.readFileSync(`${file}.minisig`)).toString('base64');
}

// Compact, keys sorted: the manifest holds ASCII keys and texts only.
function canonical(value) {
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

// A shell script that records its arguments, descriptors 0-2 and group, padded after `exit 0`.
export function installerBytes() {
  const head = '#!/bin/sh\n' +
    'm="$MYRELBROOK_TEST_MARKER"; a="$*"\n' +
    'f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2)\n' +
    'g=$(cut -d" " -f5 /proc/$$/stat)\n' +
    'printf "args:%s\\nfd0:%s\\nfd1:%s\\nfd2:%s\\npgid:%s pid:%s\\n" "$a" "$f0" "$f1" "$f2" "$g" "$$" > "$m.tmp" && mv "$m.tmp" "$m"\n' +
    'exit 0\n';
  return Buffer.concat([Buffer.from(head), Buffer.alloc(10_000_000 - head.length, '#')]);
}

/** Starts the update service (port 0, TLS with a fresh test CA under `root`). */
export async function startUpdateService(root) {
  const ca = path.join(root, 'ca');
  execFileSync('bash', [path.join(source(), 'tools', 'make-test-ca.sh'), ca], { stdio: 'ignore' });
  const dir = path.join(root, 'service');
  fs.mkdirSync(dir);
  const scenario = path.join(dir, 'scenario.json');
  const log = path.join(dir, 'log.jsonl');
  fs.writeFileSync(scenario, '{}');
  const child = spawn(process.execPath, [path.join(source(), 'tools', 'update-service.mjs'), '--key', path.join(ca, 'server.key'),
    '--cert', path.join(ca, 'server.pem'), '--scenario', scenario, '--log', log, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const port = await waitFor(() => /PORT (\d+)/.exec(out)?.[1], 20000, 'update service port');
  return { child, dir, scenario, log, port: Number(port), ca: path.join(ca, 'ca.pem'), events: () => readLog(log) };
}

/**
 * The update service of one test file, in a fresh folder `root` named after
 * `prefix`: started before the file's first test, stopped and the folder
 * removed after its last. `service` is filled in by the time tests run.
 */
export function updateServiceForFile(prefix) {
  const root = fs.mkdtempSync(path.join(process.env.MYRELBROOK_TEST_TMP ?? os.tmpdir(), prefix));
  const service = {};
  before(async () => {
    Object.assign(service, await startUpdateService(root));
  });
  after(() => {
    service.child?.kill('SIGKILL');
    fs.rmSync(root, { recursive: true, force: true });
  });
  return { root, service };
}

/**
 * Publishes `bytes` as 0.6.3; `signatureOf` signs the installer (default:
 * itself); `rateBytesPerSec` slows the whole download down.
 */
export function publish(service, name, bytes, { signatureOf = bytes, slowSecondRange = false, rateBytesPerSec } = {}) {
  const file = path.join(service.dir, name);
  fs.writeFileSync(file, bytes);
  const signed = path.join(service.dir, `${name}.signed`);
  fs.writeFileSync(signed, signatureOf);
  const url = `https://127.0.0.1:${service.port}/${name}`;
  const manifest = {
    schema: 1, kind: 'launcher-binary', channel: 'stable', target: 'linux', arch: 'x86_64', version: '0.6.3', url,
    sha256: crypto.createHash('sha256').update(bytes).digest('hex'), releaseId: RELEASE_ID, size: bytes.length,
  };
  const manifestFile = path.join(service.dir, `${name}.manifest`);
  fs.writeFileSync(manifestFile, canonical(manifest));
  const release = { version: '0.6.3', url, signature: sign(signed), descriptor: { manifest, signature: sign(manifestFile) } };
  const knobs = { path: file };
  if (slowSecondRange) knobs.ranges = { 'bytes=4194304-8388607': { rateBytesPerSec: 200000 } };
  if (rateBytesPerSec) knobs.rateBytesPerSec = rateBytesPerSec;
  fs.writeFileSync(service.scenario, JSON.stringify({ release: { json: release }, files: { [`/${name}`]: knobs } }));
}

/**
 * Starts the copied test-key launcher in `dir` with the stand-in beside it
 * and `scenario` as the stand-in's scenario.
 */
export function launchTestkey(service, dir, scenario = {}) {
  const launcher = installLauncher(binary(), dir);
  if (!fs.existsSync(path.join(dir, 'myrelbrook-server'))) installStandin(dir);
  const logPath = path.join(dir, 'standin-log.jsonl');
  const scenarioPath = writeScenario(path.join(dir, 'standin-scenario.json'), scenario);
  const marker = path.join(dir, 'installer-marker');
  const env = {
    ...process.env, STANDIN_LOG: logPath, STANDIN_SCENARIO: scenarioPath, SSL_CERT_FILE: service.ca,
    MYRELBROOK_UPDATES_URL: `https://127.0.0.1:${service.port}`, MYRELBROOK_TEST_MARKER: marker,
  };
  const { child, out, exited } = spawnCollecting(launcher, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const events = () => readLog(logPath);
  const reports = () => events().filter((e) => e.type === 'page-report').map((e) => e.report);
  const calls = () => reports().filter((r) => r.kind === 'shell-call');
  return { dir, child, out, exited, events, reports, calls, marker };
}

export async function finish(run) {
  for (const e of run.events().filter((x) => x.type === 'start')) {
    try { process.kill(e.pid, 'SIGKILL'); } catch { /* gone */ }
  }
  if (run.child.exitCode === null && run.child.signalCode === null) {
    run.child.kill('SIGKILL');
    await run.exited;
  }
}