// The event stream (GET /api/events): each open stream stays open until the
// client goes or a test drops it. Messages are of the default type (data
// lines only); the retry hint tells the browser how soon to reconnect.
export function createEventStreams({ log, retryMs }) {
  const open = new Map();

  return {
    get count() {
      return open.size;
    },

    attach(id, res) {
      res.writeHead(200, {
        'content-type': 'text/event-stream',
        'cache-control': 'no-store',
        'x-myrelbrook-api-version': '1',
      });
      res.write(`retry: ${retryMs}\n: stand-in\n\n`);
      open.set(id, res);
      res.on('close', () => open.delete(id));
    },

    // One write per stream with every message, so they arrive as one burst.
    emit({ events = [], raw = '' }) {
      const text = events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + raw;
      for (const res of open.values()) res.write(text);
      log.write('emit', { streams: open.size, bytes: Buffer.byteLength(text), count: events.length });
      return open.size;
    },

    // Ends every open stream; a retry hint first when given.
    drop({ retryMs: hint = null } = {}) {
      const streams = [...open.entries()];
      open.clear();
      for (const [id, res] of streams) {
        if (hint !== null) res.write(`retry: ${hint}\n\n`);
        res.end();
        log.write('stream-dropped', { id });
      }
      return streams.length;
    },
  };
}
