// Milestones of one start-up, read from the stand-in server's log and lined up
// with the launcher's spawn time (wall clock, milliseconds since the epoch).
//
//   node startup_breakdown.mjs SPAWN_EPOCH_MS LOG       -> one line of numbers:
//     the milestones in ms since spawn, in MILESTONES order ("-" when missing)
//   node startup_breakdown.mjs --names                 -> the milestone names
//   node startup_breakdown.mjs --pid LOG                -> the stand-in's pid
import { readFileSync } from 'node:fs';

export const MILESTONES = [
  'server spawned',
  'server script running',
  'READY line',
  'accepted health probe',
  'ready status',
  'page request',
  '/api/ui/ready',
  'acknowledged status',
];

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

export function milestones(log) {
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

const args = process.argv.slice(2);
if (args[0] === '--names') {
  console.log(MILESTONES.join('\n'));
} else if (args[0] === '--pid') {
  const start = events(args[1]).find((e) => e.type === 'start');
  if (start) console.log(start.pid);
} else if (args.length === 2) {
  const spawn = Number(args[0]);
  console.log(
    milestones(events(args[1]))
      .map((at) => (typeof at === 'number' ? (at - spawn).toFixed(1) : '-'))
      .join(' '),
  );
}
