// Milestones of one start-up, read from the stand-in server's log and from the
// launcher's own marks (a bench build's MYRELBROOK_BENCH_MARK_FD file: lines of
// "<name> <epoch ms>"), lined up with the launcher's spawn time (wall clock,
// milliseconds since the epoch).
//
//   node startup_breakdown.mjs SPAWN_EPOCH_MS LOG [MARKS] -> one line of numbers:
//     the milestones in ms since spawn, in MILESTONES order ("-" when missing)
//   node startup_breakdown.mjs --names                 -> the milestone names
//   node startup_breakdown.mjs --pid LOG                -> the stand-in's pid
import { readFileSync } from 'node:fs';

// Where each milestone comes from: the launcher's marks or the stand-in's log.
const SOURCES = [
  ['launcher', 'process entry'],
  ['launcher', 'context built'],
  // The setup hook runs inside the desktop layer's build.
  ['launcher', 'native context built'],
  ['launcher', 'splash window created'],
  ['launcher', 'desktop layer built'],
  ['launcher', 'start-up task'],
  ['launcher', 'data folder ready'],
  ['server', 'server spawned'],
  ['server', 'server script running'],
  ['server', 'READY line'],
  ['server', 'accepted health probe'],
  ['server', 'ready status'],
  ['launcher', 'ready status taken'],
  ['launcher', 'main window created'],
  ['server', 'page request'],
  ['server', '/api/ui/ready'],
  ['server', 'acknowledged status'],
  ['launcher', 'main show asked'],
];
export const MILESTONES = SOURCES.map(([, name]) => name);

function marks(path) {
  let text = '';
  try {
    text = readFileSync(path, 'utf8');
  } catch {
    return new Map();
  }
  const found = new Map();
  for (const line of text.split('\n')) {
    const m = /^(.*) (\d+(?:\.\d+)?)$/.exec(line);
    if (m && !found.has(m[1])) found.set(m[1], Number(m[2]));
  }
  return found;
}

function events(path) {
  let text = '';
  try {
    text = readFileSync(path, 'utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter((l) => l.length > 0)
    .flatMap((l) => {
      try {
        return [JSON.parse(l)];
      } catch {
        return [];
      }
    });
}

function jsonBody(reply) {
  try {
    return typeof reply.body === 'string' ? JSON.parse(reply.body) : null;
  } catch {
    return null;
  }
}

function serverMilestones(log) {
  const requests = new Map(log.filter((e) => e.type === 'request').map((e) => [e.id, e]));
  const route = (e) => {
    const r = requests.get(e.id);
    return r ? `${r.method} ${r.path}` : '';
  };
  const replies = (key, accept) =>
    log.find((e) => e.type === 'reply' && route(e) === key && e.status === 200 && accept(jsonBody(e) ?? {}));
  const request = (key) => log.find((e) => e.type === 'request' && `${e.method} ${e.path}` === key);
  const start = log.find((e) => e.type === 'start');
  const spawned = start && typeof start.ageMs === 'number' ? { at: start.at - start.ageMs } : undefined;
  return [
    spawned,
    start,
    log.find((e) => e.type === 'stdout' && /^MYRELBROOK_READY /.test(e.line)),
    replies('GET /api/health', (b) => b.ready === true),
    replies('GET /api/ui/startup-status', (b) => b.ready === true),
    request('GET /'),
    request('POST /api/ui/ready'),
    replies('GET /api/ui/startup-status', (b) => b.acknowledged === true),
  ].map((e) => e?.at);
}

export function milestones(log, launcherMarks = new Map()) {
  const server = serverMilestones(log);
  let k = 0;
  return SOURCES.map(([source, name]) => (source === 'server' ? server[k++] : launcherMarks.get(name)));
}

const args = process.argv.slice(2);
if (args[0] === '--names') {
  console.log(MILESTONES.join('\n'));
} else if (args[0] === '--pid') {
  const start = events(args[1]).find((e) => e.type === 'start');
  if (start) console.log(start.pid);
} else if (args.length === 2 || args.length === 3) {
  const spawn = Number(args[0]);
  console.log(
    milestones(events(args[1]), args[2] ? marks(args[2]) : new Map())
      .map((at) => (typeof at === 'number' ? (at - spawn).toFixed(1) : '-'))
      .join(' '),
  );
}
