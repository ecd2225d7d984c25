// Helpers for the page tests in a real browser: the built web assets served
// from loopback with the asset service's headers, and Debian's chromium.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const SOURCE_DIR = process.env.MYRELBROOK_SOURCE_DIR ?? resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const ARTIFACT_DIR = join(process.env.MYRELBROOK_BINARY_DIR ?? tmpdir(), 'test-artifacts');

const CONTENT_TYPES = {
  html: 'text/html; charset=utf-8',
  css: 'text/css; charset=utf-8',
  js: 'text/javascript; charset=utf-8',
  json: 'application/json',
  png: 'image/png',
  woff2: 'font/woff2',
  txt: 'text/plain; charset=utf-8',
};

export function contentType(path) {
  return CONTENT_TYPES[path.split('.').pop()] ?? 'application/octet-stream';
}

export function policy(scriptHashes) {
  return [
    "default-src 'self'",
    "connect-src 'self' ipc: http://ipc.localhost",
    "img-src 'self' data: blob:",
    ['script-src', "'self'", ...scriptHashes].join(' '),
    "style-src 'self'",
    "font-src 'self'",
    "object-src 'none'",
    "base-uri 'none'",
    "frame-ancestors 'none'",
  ].join('; ');
}

/**
 * Runs the asset pipeline over web/ and returns {files: Map(path -> Buffer),
 * scriptHashes, releaseId}. With `site`, the decoded files are also written
 * into that folder (made or replaced), ready for the stand-in's `ui.dir`.
 */
export function buildWebAssets({ site } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'myrelbrook-web-'));
  try {
    const out = join(dir, 'assets.json');
    const args = [join(SOURCE_DIR, 'tools/build-assets.mjs'), '--web', join(SOURCE_DIR, 'web'), '--json', out];
    if (site) args.push('--site', site);
    const run = spawnSync(process.execPath, args, { cwd: SOURCE_DIR, encoding: 'utf8', timeout: 120_000 });
    if (run.status !== 0) throw new Error(`asset pipeline failed: ${run.stderr || run.error}`);
    const built = JSON.parse(readFileSync(out, 'utf8'));
    const files = new Map(Object.entries(built.files).map(([p, f]) => [p, Buffer.from(f.source, 'base64')]));
    const { releaseId } = JSON.parse(files.get('/ui-version.json').toString('utf8'));
    return { files, scriptHashes: built.scriptHashes, releaseId, site };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/**
 * Serves the built files on 127.0.0.1 with the policy on HTML pages. `extra`
 * maps more paths to files kept outside the shipped set (test pages).
 */
export async function startAssetServer({ files, scriptHashes }, extra = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    requests.push(path);
    if (path === '/favicon.ico') {
      // The browser asks by itself; the launcher's web view does not.
      res.writeHead(204);
      res.end();
      return;
    }
    const body = files.get(path) ?? (extra[path] ? readFileSync(extra[path]) : null);
    if (!body) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const headers = {
      'content-type': contentType(path),
      'access-control-allow-origin': origin,
      'cache-control': 'no-store',
    };
    if (path.endsWith('.html')) headers['content-security-policy'] = policy(scriptHashes);
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    requests,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
    timeout: 60_000,
  });
}

// Before the page's own scripts: each policy violation of the page is kept in
// window.__violations as "directive blocked-URI".
export const recordViolations = (page) =>
  page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) =>
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
  });

export function artifactPath(name) {
  mkdirSync(ARTIFACT_DIR, { recursive: true });
  return join(ARTIFACT_DIR, name);
}
