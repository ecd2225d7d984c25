// Scenario of the stand-in local server: defaults (a well-behaved server),
// loading from a JSON file, validation (unknown keys are refused).
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';

// A reply as scripted: status (default 200), body (JSON), raw (a non-JSON
// body instead), versionHeader (null: no header), delayMs.
const replyKeys = ['status', 'body', 'raw', 'versionHeader', 'delayMs', 'error', 'contentType'];

export function defaults() {
  return {
    ready: {
      // Printed on standard output once listening; {port} is the real port,
      // {unusedPort} a port nobody listens on.
      lines: ['MYRELBROOK_READY {port}'],
      delayMs: 0,
      gapMs: 0,
      // Exit with this code instead of printing the readiness lines.
      exitBefore: null,
    },
    health: {
      status: 200,
      apiVersion: 1,
      instanceId: null, // null: its own instance id
      ready: true,
      delayMs: 0,
      padTo: 0, // pad the body with blanks to this many bytes
      versionHeader: '1',
    },
    startupStatus: {
      // Each GET takes the next reply; the last one repeats.
      replies: [{ body: { phase: 'ready', ready: true, releaseId: 'standin-1', message: 'Интерфейс готов' } }],
      // When `acknowledged` turns true: after POST /api/ui/ready ("ready"),
      // never ("never"), or only through fail-startup ("failStartup").
      acknowledge: 'ready',
    },
    failStartup: { replies: [] }, // empty: {"acknowledged": <state>, "releaseId": <sent>}
    reject: { replies: [] }, // empty: {"ready": true, "releaseId": "standin-previous-<n>"}
    claim: { allowed: true },
    // Replies to the launcher-update claim and release, in order; the last one
    // repeats. An entry: {status, body, versionHeader, delayMs, close}; the
    // text "{sequence}" anywhere in a body becomes the request's sequence.
    // Empty: the claim is allowed with a lease and the release confirmed.
    launcherUpdate: { claim: [], release: [] },
    // Per-route replies that replace the built-in handler: "METHOD /path" -> reply.
    routes: {},
    // Replies scripted from the start, as POST /__test/fixture scripts them:
    // [{route, ...reply, times, hold}] (a held request waits for /__test/release).
    scripts: [],
    shutdown: {
      // "exit": exit 0 at once; "ignore": stay (must be killed); "delay":
      // exit 0 after delayMs; "handoff": pass the listening socket to a
      // detached child that keeps accepting for holdMs, then exit 0.
      mode: 'exit',
      delayMs: 0,
      holdMs: 0,
    },
    selfExit: { afterMs: null, code: 0, signal: null },
    output: {
      // Printed before the readiness lines; {token} and {instanceId} are
      // replaced by the run's secrets.
      stdout: [],
      stderr: [],
      // After readiness: this many stdout lines of `bytes` bytes each.
      chatty: { lines: 0, bytes: 100 },
      // Before readiness: fill * before + text + fill * after (+ LF).
      longLine: null,
      // A grandchild that keeps standard output open for this long.
      grandchildMs: 0,
      // On SIGUSR2, after readiness: this many valid readiness lines.
      readyOnSignal: 0,
    },
    checks: {
      // Refuse requests whose cookie or version header is wrong with 401.
      enforce: false,
    },
    // The fixture world the interface's routes answer from: "local" (no
    // project accounts) or "remote" (one account to sign in with).
    world: 'local',
    ui: {
      // A built site (index.html, ui-version.json, ...) served at "/";
      // null: the minimal page. Relative paths are taken from the scenario
      // file's folder.
      dir: null,
      // The interface's module sources, served at /__test/src/.
      sources: null,
      // Entry modules of harness pages: GET /__test/page/<name> runs
      // <testPages>/<name>.mjs on the site's page instead of the bundle.
      testPages: null,
      // A module added to every served page of the site (drives it in tests).
      driver: null,
    },
    events: {
      // Reconnection hint sent when a stream opens.
      retryMs: 1000,
    },
    page: {
      releaseId: null, // null: the first startup-status reply's releaseId
      // Calls made through the shell bridge: [{command, args}].
      shellCalls: [],
    },
  };
}

const longLineKeys = ['before', 'text', 'after', 'fill', 'newline'];
const shellCallKeys = ['command', 'args', 'listen', 'waitEvents', 'event', 'noWait', 'sleepMs'];
const launcherUpdateReplyKeys = ['status', 'body', 'versionHeader', 'delayMs', 'close'];

const WORLDS = ['local', 'remote'];

class ScenarioError extends Error {}

function checkKeys(value, allowed, where) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new ScenarioError(`${where} must be an object`);
  }
  for (const key of Object.keys(value)) {
    if (!allowed.includes(key)) throw new ScenarioError(`unknown scenario key '${where ? `${where}.` : ''}${key}'`);
  }
}

function checkReply(reply, where) {
  checkKeys(reply, replyKeys, where);
}

// Merges `input` into the defaults, refusing keys the defaults do not have.
export function validate(input) {
  const scenario = defaults();
  checkKeys(input, Object.keys(scenario), '');
  for (const [section, value] of Object.entries(input)) {
    if (section === 'world') {
      if (!WORLDS.includes(value)) throw new ScenarioError(`world must be one of ${WORLDS.join(', ')}`);
      scenario.world = value;
      continue;
    }
    if (section === 'scripts') {
      if (!Array.isArray(value)) throw new ScenarioError('scripts must be a list');
      scenario.scripts = value;
      continue;
    }
    if (section === 'routes') {
      checkKeys(value, Object.keys(value), 'routes');
      for (const [route, reply] of Object.entries(value)) {
        if (!/^(GET|POST|PUT|DELETE) \/\S*$/.test(route)) throw new ScenarioError(`bad route key '${route}'`);
        checkReply(reply, `routes.${route}`);
      }
      scenario.routes = value;
      continue;
    }
    checkKeys(value, Object.keys(scenario[section]), section);
    for (const [key, v] of Object.entries(value)) {
      if (key === 'replies') {
        if (!Array.isArray(v)) throw new ScenarioError(`${section}.replies must be a list`);
        v.forEach((r, i) => checkReply(r, `${section}.replies[${i}]`));
      }
      if (key === 'chatty') checkKeys(v, ['lines', 'bytes'], 'output.chatty');
      if (key === 'longLine' && v !== null) checkKeys(v, longLineKeys, 'output.longLine');
      if (key === 'shellCalls') v.forEach((c, i) => checkKeys(c, shellCallKeys, `page.shellCalls[${i}]`));
      if (section === 'launcherUpdate') {
        if (!Array.isArray(v)) throw new ScenarioError(`launcherUpdate.${key} must be a list`);
        v.forEach((r, i) => checkKeys(r, launcherUpdateReplyKeys, `launcherUpdate.${key}[${i}]`));
      }
      scenario[section][key] = key === 'chatty' ? { ...scenario.output.chatty, ...v } : v;
    }
  }
  for (const [key, v] of Object.entries(scenario.ui)) {
    if (v !== null && (typeof v !== 'string' || v === '')) throw new ScenarioError(`ui.${key} must be a path or null`);
  }
  if (!Number.isInteger(scenario.events.retryMs) || scenario.events.retryMs < 0) {
    throw new ScenarioError('events.retryMs must be a whole number of milliseconds');
  }
  const modes = ['exit', 'ignore', 'delay', 'handoff'];
  if (!modes.includes(scenario.shutdown.mode)) throw new ScenarioError(`shutdown.mode must be one of ${modes.join(', ')}`);
  const acks = ['ready', 'never', 'failStartup'];
  if (!acks.includes(scenario.startupStatus.acknowledge)) {
    throw new ScenarioError(`startupStatus.acknowledge must be one of ${acks.join(', ')}`);
  }
  return scenario;
}

// Reads the scenario named by --scenario or STANDIN_SCENARIO (none: defaults).
// A bad file ends the program with exit code 2 and a message on stderr.
// Paths in `ui` are taken from the scenario file's folder. Without a scripted
// startup-status, its reply names the served site's release.
export function loadScenario(path) {
  if (!path) return defaults();
  try {
    const input = JSON.parse(readFileSync(path, 'utf8'));
    const scenario = validate(input);
    for (const [key, v] of Object.entries(scenario.ui)) {
      if (v !== null) scenario.ui[key] = resolve(dirname(path), v);
    }
    scenario.defaultStatus = input.startupStatus?.replies === undefined;
    return scenario;
  } catch (error) {
    process.stderr.write(`standin: scenario ${path}: ${error.message}\n`);
    process.exit(2);
  }
}
