// Helpers for tests that use the stand-in local server.
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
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

// Every event of a stand-in log so far (an absent log reads as empty).
export function readLog(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, 'utf8')
    .split('\n')
    .filter((l) => l.length > 0)
    .map((l) => JSON.parse(l));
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
