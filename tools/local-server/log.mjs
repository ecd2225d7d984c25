// The request log: JSON lines, one synchronous append per event, each with a
// sequence number, the milliseconds since start and the wall-clock time in
// milliseconds since the epoch (`at`, to line events up with other processes).
// Tests and the start-up bench read it.
import { appendFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';

const decoder = new TextDecoder('utf-8', { fatal: true });

// Text when the bytes are UTF-8, else {"hex": ...}.
export function bytesValue(buffer) {
  try {
    return decoder.decode(buffer);
  } catch {
    return { hex: Buffer.from(buffer).toString('hex') };
  }
}

export function createLog(path) {
  let seq = 0;
  return {
    path,
    write(type, fields = {}) {
      seq += 1;
      if (!path) return;
      const now = performance.now();
      const at = Math.round((performance.timeOrigin + now) * 10) / 10;
      const event = { seq, ms: Math.round(now), at, type, ...fields };
      try {
        appendFileSync(path, `${JSON.stringify(event)}\n`);
      } catch (error) {
        process.stderr.write(`standin: cannot write log ${path}: ${error.message}\n`);
      }
    },
  };
}
