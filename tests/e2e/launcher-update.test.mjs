// The launcher built with the test key updating itself end to end: the
// stand-in update service over TLS, the stand-in local server and its page
// driving prepare and install, and a stub installer that records how it ran.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import {
  RELEASE_ID, finish, installerBytes, launchTestkey, publish as publishOn, updateServiceForFile,
} from './launcher-update-support.mjs';
import { requests } from './startup-support.mjs';

const { root, service } = updateServiceForFile('launcher-update-');

const publish = (name, bytes, options) => publishOn(service, name, bytes, options);
const serviceLog = () => service.events();

// Starts the copied launcher with the stand-in beside it and the page's steps
// (in a new folder unless `dir` names an earlier run's).
const launch = (shellCalls, standin = {}, dir = fs.mkdtempSync(path.join(root, 'run-'))) =>
  launchTestkey(service, dir, { ...standin, page: { shellCalls } });

const PREPARED = { available: true, channel: 'stable', downloaded: true, releaseId: RELEASE_ID, version: '0.6.3' };
const cacheFolders = (run, prefix) => {
  const cache = path.join(run.dir, 'cache');
  return fs.existsSync(cache) ? fs.readdirSync(cache).filter((n) => n.startsWith(prefix)) : [];
};
const tempFolders = (run) => cacheFolders(run, 'myrelbrook-update-');
const installerCopies = (run) => cacheFolders(run, 'myrelbrook-installer-');

test('happy path: prepare with progress, claim, stop the server, run the installer quietly, exit 0', async () => {
  const bytes = installerBytes();
  publish('happy.bin', bytes);
  const run = launch([
    { listen: 'launcher-update-progress' },
    { command: 'prepare_launcher_update' },
    { command: 'install_launcher_update' },
  ]);
  try {
    const { code } = await waitFor(() => run.child.exitCode !== null && { code: run.child.exitCode }, 120000, 'launcher exit');
    assert.equal(code, 0, run.out.stderr);
    const prepare = run.calls().find((c) => c.command === 'prepare_launcher_update');
    assert.ok(prepare?.ok, JSON.stringify(run.reports()));
    assert.equal(JSON.stringify(prepare.value), JSON.stringify(PREPARED));
    const progress = run.reports().filter((r) => r.kind === 'event').map((r) => r.payload);
    assert.ok(progress.length >= 3, JSON.stringify(progress));
    for (let i = 1; i < progress.length; i += 1) assert.ok(progress[i].downloaded >= progress[i - 1].downloaded);
    const last = progress[progress.length - 1];
    assert.deepEqual(last, { channel: 'stable', downloaded: bytes.length, total: bytes.length });

    const [claim] = requests(run, '/api/launcher-update/claim');
    assert.equal(claim.body, '{"sequence":1}');
    assert.match(claim.headers.cookie, /myrelbrook_desktop=[0-9a-f]{32}/);
    assert.equal(claim.headers['x-myrelbrook-api-version'], '1');
    assert.equal(requests(run, '/api/launcher-update/release').length, 0);
    assert.ok(run.events().some((e) => e.type === 'stdin' && e.line.includes('"type":"shutdown"')));
    assert.doesNotMatch(run.out.stderr, /Launcher server stopped/);

    const marker = await waitFor(() => fs.existsSync(run.marker) && fs.readFileSync(run.marker, 'utf8'), 20000, 'installer marker');
    assert.match(marker, /^args:--quiet$/m);
    assert.match(marker, /^fd0:\/dev\/null\nfd1:\/dev\/null\nfd2:\/dev\/null$/m);
    const [, pgid, pid] = /pgid:(\d+) pid:(\d+)/.exec(marker);
    assert.equal(pgid, pid);
  } finally {
    await finish(run);
  }
});

test('bad installer signature: prepare is rejected, no temporary folder, the launcher runs on', async () => {
  const bytes = installerBytes();
  publish('bad.bin', bytes, { signatureOf: Buffer.concat([bytes, Buffer.from('x')]) });
  const run = launch([{ command: 'prepare_launcher_update' }]);
  try {
    const prepare = await waitFor(() => run.calls().find((c) => c.command === 'prepare_launcher_update'), 120000, 'prepare');
    assert.equal(prepare.ok, false);
    assert.match(prepare.error, /The signature verification failed/);
    assert.deepEqual(tempFolders(run), []);
    assert.equal(run.child.exitCode, null);
  } finally {
    await finish(run);
  }
});

test('cancel mid-download: cancelled answer, then null, no later event, no folder', async () => {
  publish('slow.bin', installerBytes(), { slowSecondRange: true });
  const run = launch([
    { listen: 'launcher-update-progress' },
    { command: 'prepare_launcher_update', noWait: true },
    { waitEvents: 1, event: 'launcher-update-progress' },
    { sleepMs: 500 },
    { command: 'cancel_launcher_update' },
  ]);
  try {
    const cancel = await waitFor(() => run.calls().find((c) => c.command === 'cancel_launcher_update'), 120000, 'cancel');
    const prepare = run.calls().find((c) => c.command === 'prepare_launcher_update');
    assert.ok(prepare, JSON.stringify(run.reports()));
    assert.deepEqual(prepare.value, { available: false, cancelled: true });
    assert.equal(cancel.ok, true);
    assert.equal(cancel.value, null);
    assert.ok(cancel.at >= prepare.at);
    const lateEvents = run.reports().filter((r) => r.kind === 'event' && r.at > prepare.at);
    assert.deepEqual(lateEvents, []);
    assert.deepEqual(tempFolders(run), []);
  } finally {
    await finish(run);
  }
});

const downloads = (name) => serviceLog().filter((e) => e.path === `/${name}`).length;
const waitExit = (run) => waitFor(() => run.child.exitCode !== null && { code: run.child.exitCode }, 120000, 'launcher exit');

test('claim refused, then allowed: false with its release, then the second job hands over without a new download', async () => {
  publish('twice.bin', installerBytes());
  const run = launch([
    { command: 'prepare_launcher_update' },
    { command: 'install_launcher_update' },
    { command: 'install_launcher_update' },
  ], {
    launcherUpdate: {
      claim: [
        { body: { sequence: '{sequence}', allowed: false, lease: null } },
        { body: { sequence: '{sequence}', allowed: true, lease: 'lease-2' } },
      ],
    },
  });
  try {
    const first = await waitFor(() => run.calls().find((c) => c.command === 'install_launcher_update'), 120000, 'first install');
    assert.deepEqual([first.ok, first.value], [true, false]);
    const afterPrepare = downloads('twice.bin');
    const { code } = await waitExit(run);
    assert.equal(code, 0, run.out.stderr);
    const routes = run.events().filter((e) => e.type === 'request' && e.path.startsWith('/api/launcher-update/'))
      .map((e) => `${e.path} ${e.body}`);
    assert.deepEqual(routes, [
      '/api/launcher-update/claim {"sequence":1}',
      '/api/launcher-update/release {"sequence":1}',
      '/api/launcher-update/claim {"sequence":2}',
    ]);
    assert.equal(downloads('twice.bin'), afterPrepare);
    await waitFor(() => fs.existsSync(run.marker), 20000, 'installer marker');
  } finally {
    await finish(run);
  }
});

test('installer changed on disk after prepare: the verification text, the release, and false afterwards', async () => {
  publish('changed.bin', installerBytes());
  const run = launch([
    { command: 'prepare_launcher_update' },
    { sleepMs: 3000 },
    { command: 'install_launcher_update' },
    { command: 'install_launcher_update' },
  ]);
  try {
    await waitFor(() => run.calls().find((c) => c.command === 'prepare_launcher_update'), 120000, 'prepare');
    const [folder] = tempFolders(run);
    const dir = path.join(run.dir, 'cache', folder);
    const [file] = fs.readdirSync(dir);
    const fd = fs.openSync(path.join(dir, file), 'r+');
    fs.writeSync(fd, Buffer.from('X'), 0, 1, 9_000_000);
    fs.closeSync(fd);
    const installs = await waitFor(() => {
      const c = run.calls().filter((x) => x.command === 'install_launcher_update');
      return c.length === 2 && c;
    }, 30000, 'two installs').catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(run.events().filter((x) => x.type === 'request' || x.type === 'reply').slice(-6))} ${run.out.stderr}`); });
    assert.equal(installs[0].ok, false);
    assert.match(installs[0].error, /The signature verification failed/);
    assert.deepEqual([installs[1].ok, installs[1].value], [true, false]);
    assert.equal(requests(run, '/api/launcher-update/release').length, 1);
    assert.equal(run.child.exitCode, null);
    assert.ok(!run.events().some((e) => e.type === 'exit'));
  } finally {
    await finish(run);
  }
});

test('a signed installer in a format the facility refuses: its text, the release, prepare answers again at once, no copy left', async () => {
  publish('format.bin', Buffer.from('MZ this is no installer for this system\n'));
  const run = launch([
    { command: 'prepare_launcher_update' },
    { command: 'install_launcher_update' },
    { command: 'prepare_launcher_update' },
    { command: 'install_launcher_update' },
  ]);
  try {
    const calls = await waitFor(() => { const c = run.calls(); return c.length === 4 && c; }, 120000, 'four calls');
    for (const install of [calls[1], calls[3]]) {
      assert.equal(install.ok, false);
      assert.equal(install.error, 'Формат установщика не поддерживается');
    }
    assert.equal(requests(run, '/api/launcher-update/release').length, 2);
    assert.equal(JSON.stringify(calls[2].value), JSON.stringify(PREPARED));
    assert.deepEqual(installerCopies(run), []);
    // The probe and one range: the second prepare downloaded nothing.
    assert.equal(downloads('format.bin'), 2);
    assert.ok(!run.events().some((e) => e.type === 'exit'));
  } finally {
    await finish(run);
  }
});

test('a successful update leaves no download behind, and the next start removes the hand-over copy', async () => {
  publish('leftovers.bin', installerBytes());
  const first = launch([{ command: 'prepare_launcher_update' }, { command: 'install_launcher_update' }]);
  try {
    const { code } = await waitExit(first);
    assert.equal(code, 0, first.out.stderr);
    await waitFor(() => fs.existsSync(first.marker), 20000, 'installer marker');
    assert.deepEqual(tempFolders(first), []);
    assert.equal(installerCopies(first).length, 1);
  } finally {
    await finish(first);
  }
  fs.renameSync(path.join(first.dir, 'standin-log.jsonl'), path.join(first.dir, 'standin-log-first.jsonl'));
  const second = launch([], {}, first.dir);
  try {
    await waitFor(() => second.events().some((e) => e.type === 'page'), 120000, 'second start up to its page');
    assert.deepEqual(installerCopies(second), []);
    assert.equal(second.child.exitCode, null);
  } finally {
    await finish(second);
  }
});
