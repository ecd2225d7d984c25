#!/usr/bin/env node
// A minimal local-server peer on 127.0.0.1 built on node:http, for the
// native client's tests. Prints "PORT <n>" once it listens.
//   node local_peer.mjs <desktop token>
import http from 'node:http';

const token = process.argv[2];
const V = { 'x-myrelbrook-api-version': '1' };

function lengthReply(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { ...V, 'content-type': 'application/json', 'content-length': body.length });
  res.end(body);
}

// Chunked: no length, the body written in several pieces.
function chunkedReply(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { ...V, 'content-type': 'application/json' });
  const step = Math.max(1, Math.ceil(text.length / 4));
  for (let i = 0; i < text.length; i += step) res.write(text.slice(i, i + step));
  res.end();
}

const server = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const raw = Buffer.concat(chunks).toString('utf8');
  if (req.headers['x-myrelbrook-api-version'] !== '1' || req.headers.cookie !== `myrelbrook_desktop=${token}`) {
    lengthReply(res, 401, { error: 'unknown desktop' });
    return;
  }
  const echo = { method: req.method, headers: Object.keys(req.headers).sort(), body: raw };
  switch (`${req.method} ${req.url}`) {
    case 'GET /api/health':
      lengthReply(res, 200, { apiVersion: 1, instanceId: 'peer-instance', ready: true });
      return;
    case 'GET /api/ui/startup-status':
      chunkedReply(res, 200, { apiVersion: 1, phase: 'ready', echo });
      return;
    case 'POST /api/launcher-update/claim': {
      const { sequence } = JSON.parse(raw);
      chunkedReply(res, 200, { apiVersion: 1, sequence, allowed: true, lease: ` lease-${sequence} ` });
      return;
    }
    case 'POST /api/ui/reject':
      lengthReply(res, 409, { apiVersion: 1, error: 'Нельзя отклонить', echo });
      return;
    default:
      chunkedReply(res, 404, { apiVersion: 1 });
  }
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
