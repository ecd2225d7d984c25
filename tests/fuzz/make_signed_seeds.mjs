// Makes a fuzz signing key and the seeds that carry signatures, at run time:
// node make_signed_seeds.mjs <fuzz build dir>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const build = path.resolve(process.argv[2]);
const keyDir = path.join(build, 'keys');
const seedDir = path.join(build, 'seeds');

function makeKey() {
  if (fs.existsSync(path.join(keyDir, 'fuzz.pub'))) return;
  fs.mkdirSync(build, { recursive: true });
  const staging = fs.mkdtempSync(path.join(build, 'keys.'));
  execFileSync('minisign', ['-G', '-W', '-f', '-p', path.join(staging, 'fuzz.pub'), '-s', path.join(staging, 'fuzz.key')],
    { stdio: 'ignore' });
  try {
    fs.renameSync(staging, keyDir);
  } catch {
    fs.rmSync(staging, { recursive: true, force: true });
  }
}

function sign(bytes, legacy) {
  const work = fs.mkdtempSync(path.join(build, 'sign.'));
  try {
    const message = path.join(work, 'm');
    fs.writeFileSync(message, bytes);
    execFileSync('minisign', ['-S', ...(legacy ? ['-l'] : []), '-s', path.join(keyDir, 'fuzz.key'), '-m', message,
      '-x', message + '.minisig'], { stdio: ['ignore', 'ignore', 'ignore'] });
    return fs.readFileSync(message + '.minisig', 'utf8');
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// Sorted keys, no spaces: the canonical form for this ASCII-only manifest.
function canonical(value) {
  if (value === null || typeof value !== 'object') return JSON.stringify(value);
  if (Array.isArray(value)) return '[' + value.map(canonical).join(',') + ']';
  return '{' + Object.keys(value).sort().map((k) => JSON.stringify(k) + ':' + canonical(value[k])).join(',') + '}';
}

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

function write(target, name, data) {
  fs.mkdirSync(path.join(seedDir, target), { recursive: true });
  fs.writeFileSync(path.join(seedDir, target, name), data);
}

makeKey();
const publicKey = fs.readFileSync(path.join(keyDir, 'fuzz.pub'), 'utf8');
const prehashed = sign('m', false);
const legacy = sign('m', true);
const pair = (key, sig) => Buffer.concat([Buffer.from(b64(key)), Buffer.from([0]), Buffer.from(b64(sig))]);
const crlf = (text) => text.replace(/\n/g, '\r\n');
write('minisign_pair', 'valid', pair(publicKey, prehashed));
write('minisign_pair', 'legacy', pair(publicKey, legacy));
write('minisign_pair', 'crlf', pair(crlf(publicKey), crlf(prehashed)));
write('minisign_pair', 'newline', pair(publicKey.trimEnd(), prehashed.trimEnd()));

const manifest = {
  schema: 1,
  kind: 'launcher-binary',
  channel: 'stable',
  target: 'linux',
  arch: 'x86_64',
  version: '0.6.3',
  url: 'https://downloads.example/launcher/0.6.3/setup',
  sha256: 'a'.repeat(64),
  releaseId: 'launcher-v0.6.3:1-1:linux-x86_64',
  size: 1048576,
};
for (const [name, isLegacy] of [['prehashed', false], ['legacy', true]]) {
  const reply = {
    version: manifest.version,
    url: manifest.url,
    signature: 'x',
    descriptor: { manifest, signature: b64(sign(canonical(manifest), isLegacy)) },
  };
  write('release_descriptor', name, JSON.stringify(reply, null, 1) + '\n');
}
