// The real launcher killed while it copies a legacy data folder into its
// portable folder, then started again: no abandoned copy stays behind and
// every file of the user arrives with its bytes and mode.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { cleanup, prepare, readyPort, start, startupLog, within } from './startup-support.mjs';

const LEGACY_NAME = 'old.myrelbrook.launcher';
const TEMP = /^\.launcher-migration-[A-Za-z0-9]{6}$/;
const MODES = [0o644, 0o600, 0o755, 0o444];

// Relative path -> "<mode> <content>" of every file under `root`.
function files(root, rel = '') {
  const out = {};
  for (const e of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
    const r = path.join(rel, e.name);
    if (e.isDirectory()) Object.assign(out, files(root, r));
    else out[r] = `${(fs.statSync(path.join(root, r)).mode & 0o7777).toString(8)} ${fs.readFileSync(path.join(root, r), 'hex')}`;
  }
  return out;
}

function makeLegacy(legacy) {
  for (let i = 0; i < 300; i++) {
    const p = path.join(legacy, 'instances', `build${i % 3}`, `world${i % 17}`, `file${i}.dat`);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, Buffer.alloc(1 + ((i * 7919) % 20000), i % 251));
    fs.chmodSync(p, MODES[i % MODES.length]);
  }
  fs.mkdirSync(path.join(legacy, 'jre', 'bin'), { recursive: true });
  fs.writeFileSync(path.join(legacy, 'jre', 'bin', 'java'), '#!java');
  fs.chmodSync(path.join(legacy, 'jre', 'bin', 'java'), 0o755);
  fs.writeFileSync(path.join(legacy, '.hidden'), 'hidden');
  fs.writeFileSync(path.join(legacy, 'settings.json'), JSON.stringify({
    gameRoot: path.join(legacy, 'instances'), javaPath: path.join(legacy, 'jre', 'bin', 'java'), volume: 7,
  }));
}

const leftovers = (dir) => fs.readdirSync(dir).filter((n) => n.startsWith('.launcher-migration'));

// The launcher under strace, which kills it with SIGKILL on entry to the
// `when`-th call of `syscall` in any one thread.
async function startKilled(setup, env, syscall, when) {
  const child = spawn('strace', [
    '-f', '-qq', '-o', '/dev/null', '-e', `trace=${syscall}`, '-e', `inject=${syscall}:signal=SIGKILL:when=${when}`,
    setup.launcher,
  ], { cwd: setup.dir, env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    return { ...(await within(exited, 120000, `launcher killed at ${syscall} #${when}`)), stderr };
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}

test('killed during the copy and at the rename, then started again: one whole migration, nothing left over', async () => {
  const setup = prepare();
  const home = fs.mkdtempSync(path.join(path.dirname(setup.dir), 'migration-home-'));
  const env = { XDG_DATA_HOME: path.join(home, 'share') };
  const legacy = path.join(env.XDG_DATA_HOME, LEGACY_NAME);
  makeLegacy(legacy);
  const legacyBefore = files(legacy);
  const lockLength = () => fs.statSync(path.join(setup.dir, '.launcher-data.lock')).size;

  let proc;
  try {
    // 1. Killed at the 40th copied file's mode change: a partial copy is left.
    const first = await startKilled(setup, env, 'fchmod', 40);
    assert.equal(first.signal, 'SIGKILL', first.stderr);
    const [partial, ...others] = leftovers(setup.dir);
    assert.match(partial ?? '', TEMP);
    assert.deepEqual(others, []);
    assert.ok(Object.keys(files(path.join(setup.dir, partial))).length < Object.keys(legacyBefore).length);
    assert.equal(lockLength(), 0);
    assert.ok(!fs.existsSync(path.join(setup.dir, 'settings.json')));

    // 2. Killed at the rename of its own complete copy: the first run's copy is gone.
    const second = await startKilled(setup, env, 'renameat2', 1);
    assert.equal(second.signal, 'SIGKILL', second.stderr);
    const [whole, ...more] = leftovers(setup.dir);
    assert.match(whole ?? '', TEMP);
    assert.notEqual(whole, partial);
    assert.deepEqual(more, []);
    assert.equal(Object.keys(files(path.join(setup.dir, whole))).length, Object.keys(legacyBefore).length);
    assert.equal(lockLength(), 0);

    // 3. A normal start migrates once and leaves nothing behind.
    proc = start(setup, env);
    await readyPort(proc);
    assert.deepEqual(leftovers(setup.dir), []);
    assert.equal(lockLength(), 1);
    const after = files(setup.dir);
    for (const [rel, value] of Object.entries(legacyBefore)) {
      if (rel === 'settings.json') continue;
      assert.equal(after[rel], value, rel);
    }
    const settings = JSON.parse(fs.readFileSync(path.join(setup.dir, 'settings.json'), 'utf8'));
    assert.deepEqual(settings, {
      gameRoot: path.join(setup.dir, 'instances'), javaPath: path.join(setup.dir, 'jre', 'bin', 'java'), volume: 7,
    });
    assert.deepEqual(files(legacy), legacyBefore);
    assert.ok(!startupLog(setup.dir).includes('leftover'), startupLog(setup.dir));
  } finally {
    if (proc) await cleanup(proc);
    else fs.rmSync(setup.dir, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
});
