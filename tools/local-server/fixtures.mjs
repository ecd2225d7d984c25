// Replies scripted at run time (POST /__test/fixture): the next N requests
// of a route key get a reply of the scenario's shape, or are held until
// POST /__test/release. A script without status, body, error or raw lets
// the route's own handler answer (after the hold, with its delay and header).
const REPLY_KEYS = ['status', 'body', 'error', 'raw', 'contentType', 'versionHeader', 'delayMs', 'close'];
const ANSWER_KEYS = ['status', 'body', 'error', 'raw'];

export class FixtureError extends Error {}

export function createScripts({ log }) {
  const queues = new Map();
  const held = new Map();

  return {
    add(input) {
      if (input === null || typeof input !== 'object' || Array.isArray(input)) throw new FixtureError('a script must be an object');
      const { route, times = 1, hold = false, ...reply } = input;
      if (typeof route !== 'string' || !/^(GET|POST|PUT|DELETE) \/\S*$/.test(route)) throw new FixtureError(`bad route key '${route}'`);
      if (!Number.isInteger(times) || times < 1) throw new FixtureError('times must be a whole number above 0');
      if (typeof hold !== 'boolean') throw new FixtureError('hold must be true or false');
      for (const key of Object.keys(reply)) {
        if (!REPLY_KEYS.includes(key)) throw new FixtureError(`unknown script key '${key}'`);
      }
      const entry = { reply, hold, remaining: times, answers: ANSWER_KEYS.some((k) => k in reply) };
      if (!queues.has(route)) queues.set(route, []);
      queues.get(route).push(entry);
      return { route, times, hold };
    },

    // The script for a request: of its own path first, then of its table key.
    take(...keys) {
      for (const key of keys) {
        const queue = queues.get(key);
        if (!queue?.length) continue;
        const entry = queue[0];
        entry.remaining -= 1;
        if (entry.remaining === 0) queue.shift();
        return entry;
      }
      return null;
    },

    // Waits for a release; resolves false when the client went first.
    hold(id, route, res) {
      log.write('held', { id, route });
      return new Promise((resolve) => {
        const done = (released) => {
          if (!held.delete(id)) return;
          resolve(released);
        };
        held.set(id, { route, done });
        res.on('close', () => done(false));
      });
    },

    heldRequests: () => [...held.entries()].map(([id, h]) => ({ id, route: h.route })),

    release(route = null) {
      const chosen = [...held.entries()].filter(([, h]) => route === null || h.route === route);
      for (const [id, h] of chosen) {
        log.write('released', { id, route: h.route });
        h.done(true);
      }
      return chosen.length;
    },

    clear() {
      queues.clear();
    },
  };
}
