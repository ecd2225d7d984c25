// Serving a built interface (scenario section `ui`): the site's files, its
// page with the asset service's base policy, harness pages that run a test
// module instead of the bundle, the module sources and the driver.
import { readFileSync, statSync } from 'node:fs';
import { extname, join, resolve, sep } from 'node:path';

// The asset service's policy with no page hashes: what the interface gets
// from the shell's configuration, so a run-time violation shows up here too.
export function basePolicy() {
  return [
    "default-src 'self'",
    "connect-src 'self' ipc: http://ipc.localhost",
    "img-src 'self' data: blob:",
    "script-src 'self'",
    "style-src 'self'",
    "font-src 'self'",
    "object-src 'none'",
    "base-uri 'none'",
    "frame-ancestors 'none'",
  ].join('; ');
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

export const contentType = (path) => CONTENT_TYPES[extname(path).toLowerCase()] ?? 'application/octet-stream';

// The file under `root` that a URL path names, or null: decoded, no
// dot-segments or hidden names, regular files only.
export function fileUnder(root, urlPath) {
  if (!root) return null;
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  const parts = decoded.split('/').filter((p) => p.length > 0);
  if (parts.some((p) => p.startsWith('.') || p.includes('\\') || p.includes('\0'))) return null;
  const full = resolve(root, ...parts);
  if (full !== root && !full.startsWith(root + sep)) return null;
  try {
    return statSync(full).isFile() ? full : null;
  } catch {
    return null;
  }
}

class SiteError extends Error {}

// Checks the scenario's `ui` folders once at start; the page is read per
// request, so a rebuilt site is served without a restart.
export function loadSite(ui) {
  const folders = {};
  for (const key of ['dir', 'sources', 'testPages']) {
    if (ui[key] === null) continue;
    const dir = resolve(ui[key]);
    let ok = false;
    try {
      ok = statSync(dir).isDirectory();
    } catch {
      ok = false;
    }
    if (!ok) throw new SiteError(`ui.${key}: no folder ${dir}`);
    folders[key] = dir;
  }
  let driver = null;
  if (ui.driver !== null) {
    driver = resolve(ui.driver);
    let ok = false;
    try {
      ok = statSync(driver).isFile();
    } catch {
      ok = false;
    }
    if (!ok) throw new SiteError(`ui.driver: no file ${driver}`);
  }
  let release = null;
  if (folders.dir) {
    if (!fileUnder(folders.dir, 'index.html')) throw new SiteError(`ui.dir: no index.html in ${folders.dir}`);
    try {
      const v = JSON.parse(readFileSync(join(folders.dir, 'ui-version.json'), 'utf8'));
      release = { version: String(v.version ?? ''), releaseId: String(v.releaseId ?? '') };
    } catch (error) {
      throw new SiteError(`ui.dir: unreadable ui-version.json in ${folders.dir}: ${error.message}`);
    }
  }
  return { dir: folders.dir ?? null, sources: folders.sources ?? null, testPages: folders.testPages ?? null, driver, release };
}

const MODULE_SCRIPT = /<script\b[^>]*\btype="module"[^>]*>\s*<\/script>/g;
const moduleTag = (src) => `<script type="module" src="${src}"></script>`;

// The site's index.html, with the driver's module added before the page's
// script and, for a harness page, that script replaced by the test module.
export function sitePage(site, { entry = null } = {}) {
  let html = readFileSync(join(site.dir, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(MODULE_SCRIPT)];
  const last = scripts.at(-1);
  let at = last ? last.index : html.lastIndexOf('</body>');
  if (at < 0) at = html.length;
  const end = last ? last.index + last[0].length : at;
  const own = entry ? moduleTag(entry) : last ? last[0] : '';
  const driver = site.driver ? moduleTag('/__test/driver.mjs') : '';
  html = html.slice(0, at) + driver + own + html.slice(end);
  return html;
}
