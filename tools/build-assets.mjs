#!/usr/bin/env node
// Builds the embedded web assets: bundles each page's module entry from
// <web>/src into "<name>-<first 16 hex of its SHA-256>.js", points the page at
// the bundle, writes ui-version.json, compresses every file with Brotli and
// emits the C++ table (and, on request, the same content as JSON, or the
// decoded files as a folder that a web server can serve as they are).
//
//   node tools/build-assets.mjs --web DIR [--out FILE.cpp] [--json FILE.json]
//                               [--site DIR] [--build-number N]
//
// The output depends only on the input files, the build number and the date
// (SOURCE_DATE_EPOCH, else the last commit of the repository, else 1970-01-01),
// so two builds of the same tree are byte-identical.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import * as esbuild from 'esbuild';

class BuildError extends Error {}

function parseArgs(argv) {
  const opts = { buildNumber: '0' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new BuildError(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--web') opts.web = value();
    else if (arg === '--out') opts.out = value();
    else if (arg === '--json') opts.json = value();
    else if (arg === '--site') opts.site = value();
    else if (arg === '--build-number') opts.buildNumber = value();
    else throw new BuildError(`unknown argument ${arg}`);
  }
  if (!opts.web) throw new BuildError('--web is required');
  if (!opts.out && !opts.json && !opts.site) throw new BuildError('--out, --json or --site is required');
  if (!/^[0-9]{1,11}$/.test(opts.buildNumber)) {
    throw new BuildError(`build number must be 1 to 11 decimal digits: ${opts.buildNumber}`);
  }
  return opts;
}

const sha256 = (data) => createHash('sha256').update(data).digest();

// Files of the web folder, as "/"-prefixed paths, without the module sources
// (web/src), hidden files and installed packages.
function listFiles(webDir) {
  const out = [];
  const walk = (dir, rel) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      if (entry.name.startsWith('.') || entry.name === 'node_modules') continue;
      const relPath = rel ? `${rel}/${entry.name}` : entry.name;
      if (relPath === 'src') continue;
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full, relPath);
      else if (entry.isFile()) out.push('/' + relPath);
    }
  };
  walk(webDir, '');
  return out.sort();
}

// A small HTML scanner: enough to find every tag and attribute (with their
// positions) outside comments, and the raw text of script elements.
function scanHtml(html, page) {
  const tags = [];
  let i = 0;
  const fail = (msg) => {
    throw new BuildError(`${page}: ${msg}`);
  };
  while (i < html.length) {
    if (html.startsWith('<!--', i)) {
      const end = html.indexOf('-->', i + 4);
      if (end < 0) fail('unterminated comment');
      i = end + 3;
      continue;
    }
    if (html[i] !== '<') {
      i++;
      continue;
    }
    const m = /^<\/?([a-zA-Z][a-zA-Z0-9-]*)/.exec(html.slice(i, i + 64));
    if (!m) {
      i++;
      continue;
    }
    const closing = html[i + 1] === '/';
    const name = m[1].toLowerCase();
    let j = i + m[0].length;
    const attrs = [];
    for (;;) {
      while (j < html.length && /\s/.test(html[j])) j++;
      if (j >= html.length) fail(`unterminated <${name}>`);
      if (html[j] === '>') {
        j++;
        break;
      }
      if (html[j] === '/' && html[j + 1] === '>') {
        j += 2;
        break;
      }
      const an = /^[^\s/>=]+/.exec(html.slice(j));
      if (!an) {
        j++;
        continue;
      }
      const attr = { name: an[0].toLowerCase(), value: null, valueStart: -1, valueEnd: -1 };
      j += an[0].length;
      while (j < html.length && /\s/.test(html[j])) j++;
      if (html[j] === '=') {
        j++;
        while (j < html.length && /\s/.test(html[j])) j++;
        const q = html[j];
        if (q === '"' || q === "'") {
          const end = html.indexOf(q, j + 1);
          if (end < 0) fail(`unterminated attribute ${attr.name}`);
          attr.valueStart = j + 1;
          attr.valueEnd = end;
          j = end + 1;
        } else {
          const uq = /^[^\s>]*/.exec(html.slice(j))[0];
          attr.valueStart = j;
          attr.valueEnd = j + uq.length;
          j += uq.length;
        }
        attr.value = html.slice(attr.valueStart, attr.valueEnd);
      }
      attrs.push(attr);
    }
    const tag = { name, closing, attrs, start: i, end: j, text: '' };
    if (!closing && (name === 'script' || name === 'style')) {
      const close = html.toLowerCase().indexOf(`</${name}`, j);
      if (close < 0) fail(`unterminated <${name}>`);
      tag.text = html.slice(j, close);
      j = close;
    }
    tags.push(tag);
    i = j;
  }
  return tags;
}

const URL_ATTRIBUTES = new Set(['href', 'src', 'action', 'formaction', 'xlink:href', 'data']);

// Refuses anything the page policy would block or that needs a hash: inline
// scripts, event-handler attributes, javascript: URLs, style elements and
// style attributes.
function checkHtml(tags, page) {
  const fail = (msg) => {
    throw new BuildError(`${page}: ${msg}`);
  };
  for (const tag of tags) {
    if (tag.closing) continue;
    if (tag.name === 'style') fail('inline <style> element');
    for (const a of tag.attrs) {
      if (a.name === 'style') fail(`style attribute on <${tag.name}>`);
      if (a.name.startsWith('on')) fail(`inline event handler ${a.name} on <${tag.name}>`);
      if (URL_ATTRIBUTES.has(a.name) && a.value !== null && /^\s*javascript:/i.test(a.value)) {
        fail(`javascript: URL in ${a.name}`);
      }
    }
    if (tag.name === 'script') {
      const src = tag.attrs.find((a) => a.name === 'src');
      if (!src || src.value === null || src.value.trim() === '') fail('inline <script>');
      if (tag.text.trim() !== '') fail('<script> with both src and inline text');
    }
  }
}

function isRelativeUrl(value) {
  return !/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(value) && !value.startsWith('//') && !value.startsWith('/');
}

// Every relative href and src of a built page must name a file of the table:
// a typo would otherwise only show as a 404 (or, in the embedded service, as
// the index page served in place of a stylesheet).
function checkLinks(html, page, files) {
  const pageDir = path.posix.dirname(page);
  for (const tag of scanHtml(html, page)) {
    if (tag.closing) continue;
    for (const a of tag.attrs) {
      if ((a.name !== 'href' && a.name !== 'src') || a.value === null) continue;
      const target = a.value.trim().replace(/[?#].*$/s, '');
      if (target === '' || !isRelativeUrl(a.value.trim())) continue;
      let resolved;
      try {
        resolved = decodeURIComponent(path.posix.join(pageDir, target));
      } catch {
        throw new BuildError(`${page}: ${a.name}="${a.value}" is not a valid address`);
      }
      if (!files.has(resolved)) throw new BuildError(`${page}: ${a.name}="${a.value}" names no file (${resolved})`);
    }
  }
}

async function bundle(webDir, entryRel) {
  const result = await esbuild.build({
    absWorkingDir: webDir,
    entryPoints: [entryRel],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: 'es2022',
    charset: 'utf8',
    legalComments: 'none',
    write: false,
    logLevel: 'silent',
  });
  if (result.outputFiles.length !== 1) throw new BuildError(`${entryRel}: expected one output file`);
  return Buffer.from(result.outputFiles[0].contents);
}

function buildDate() {
  let epoch = process.env.SOURCE_DATE_EPOCH;
  if (epoch === undefined || epoch === '') {
    const dir = process.env.SOURCE_DATE_EPOCH_FALLBACK_DIR;
    try {
      if (dir) {
        epoch = execFileSync('git', ['-C', dir, 'log', '-1', '--format=%ct'], {
          encoding: 'utf8',
          stdio: ['ignore', 'pipe', 'ignore'],
        }).trim();
      }
    } catch {
      epoch = undefined;
    }
  }
  if (!epoch) epoch = '0';
  if (!/^[0-9]+$/.test(epoch)) throw new BuildError(`SOURCE_DATE_EPOCH is not a number: ${epoch}`);
  const d = new Date(Number(epoch) * 1000);
  const pad = (n, w) => String(n).padStart(w, '0');
  return `${pad(d.getUTCFullYear(), 4)}${pad(d.getUTCMonth() + 1, 2)}${pad(d.getUTCDate(), 2)}`;
}

// SHA-256 over the files in path order: path, NUL, decimal length, NUL, bytes.
function releaseId(files) {
  const h = createHash('sha256');
  for (const p of [...files.keys()].sort()) {
    const bytes = files.get(p);
    h.update(p);
    h.update('\0');
    h.update(String(bytes.length));
    h.update('\0');
    h.update(bytes);
  }
  return h.digest('hex');
}

function compress(bytes) {
  return zlib.brotliCompressSync(bytes, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_LGWIN]: 22,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

export async function buildAssets({ web, buildNumber }) {
  const webDir = path.resolve(web);
  const files = new Map();
  for (const p of listFiles(webDir)) files.set(p, fs.readFileSync(path.join(webDir, p.slice(1))));
  if (files.has('/ui-version.json')) throw new BuildError('ui-version.json is generated and must not exist in the web folder');

  const srcDir = path.join(webDir, 'src') + path.sep;
  const bundles = new Map(); // entry file -> bundle path
  const pages = [...files.keys()].filter((p) => p.endsWith('.html'));
  for (const page of pages) {
    let html = files.get(page).toString('utf8');
    const tags = scanHtml(html, page);
    checkHtml(tags, page);
    const edits = [];
    for (const tag of tags) {
      if (tag.closing || tag.name !== 'script') continue;
      const type = tag.attrs.find((a) => a.name === 'type');
      const src = tag.attrs.find((a) => a.name === 'src');
      if (!type || type.value?.trim().toLowerCase() !== 'module' || !isRelativeUrl(src.value)) continue;
      const pageDir = path.posix.dirname(page);
      const entry = path.join(webDir, path.posix.join(pageDir, src.value).slice(1));
      if (!entry.startsWith(srcDir)) continue;
      if (!fs.existsSync(entry)) throw new BuildError(`${page}: module entry ${src.value} does not exist`);
      if (!bundles.has(entry)) {
        const bytes = await bundle(webDir, path.relative(webDir, entry));
        const name = path.basename(entry).replace(/\.[cm]?js$/, '');
        const out = `/${name}-${sha256(bytes).toString('hex').slice(0, 16)}.js`;
        for (const other of bundles.values()) {
          if (other.replace(/-[0-9a-f]{16}\.js$/, '') === `/${name}`) {
            throw new BuildError(`two module entries are named ${name}`);
          }
        }
        if (files.has(out)) throw new BuildError(`${out} exists twice`);
        files.set(out, bytes);
        bundles.set(entry, out);
      }
      const rel = path.posix.relative(pageDir, bundles.get(entry));
      edits.push({ start: src.valueStart, end: src.valueEnd, text: rel });
    }
    for (const e of edits.sort((a, b) => b.start - a.start)) {
      html = html.slice(0, e.start) + e.text + html.slice(e.end);
    }
    files.set(page, Buffer.from(html, 'utf8'));
  }
  for (const page of pages) checkLinks(files.get(page).toString('utf8'), page, files);

  const id = releaseId(files);
  const version = `ui-${buildDate()}-${id.slice(0, 12)}-${buildNumber.padStart(11, '0')}`;
  files.set('/ui-version.json', Buffer.from(JSON.stringify({ schema: 1, version, releaseId: id, apiVersion: 1 }), 'utf8'));

  const scriptHashes = [...bundles.values()]
    .sort()
    .map((p) => `'sha256-${sha256(files.get(p)).toString('base64')}'`);
  const pageHashes = Object.fromEntries(pages.map((p) => [p, []]));
  const entries = [...files.keys()].sort().map((p) => ({ path: p, source: files.get(p), brotli: compress(files.get(p)) }));
  return { entries, scriptHashes, pageHashes };
}

function cString(s) {
  return JSON.stringify(s); // our paths and hashes are plain ASCII
}

function emitCpp(result) {
  const lines = [
    '// Generated by tools/build-assets.mjs; do not edit.',
    '#include <array>',
    '',
    '#include "config/assets.h"',
    '',
    'namespace myrelbrook::config {',
    'namespace {',
    '',
  ];
  result.entries.forEach((e, n) => {
    lines.push(`// ${e.path}: ${e.brotli.length} bytes stored, ${e.source.length} decoded`);
    lines.push(`const unsigned char kFile${n}[] = {`);
    for (let i = 0; i < e.brotli.length; i += 24) {
      lines.push('    ' + Array.from(e.brotli.subarray(i, i + 24)).join(',') + ',');
    }
    lines.push('};');
  });
  lines.push('');
  lines.push('struct File {');
  lines.push('  const char* path;');
  lines.push('  const unsigned char* data;');
  lines.push('  std::size_t size;');
  lines.push('};');
  lines.push(`const std::array<File, ${result.entries.length}> kFiles = {{`);
  result.entries.forEach((e, n) => lines.push(`    {${cString(e.path)}, kFile${n}, sizeof(kFile${n})},`));
  lines.push('}};');
  lines.push(`const std::array<const char*, ${result.scriptHashes.length}> kScriptHashes = {{`);
  for (const h of result.scriptHashes) lines.push(`    ${cString(h)},`);
  lines.push('}};');
  const pages = Object.keys(result.pageHashes).sort();
  lines.push(`const std::array<const char*, ${pages.length}> kPages = {{`);
  for (const p of pages) lines.push(`    ${cString(p)},`);
  lines.push('}};');
  lines.push('');
  lines.push('}  // namespace');
  lines.push('');
  lines.push('AssetTable embedded_asset_table() {');
  lines.push('  AssetTable table;');
  lines.push('  for (const auto& f : kFiles)');
  lines.push('    table.files.emplace(f.path, std::string_view(reinterpret_cast<const char*>(f.data), f.size));');
  lines.push('  for (const char* h : kScriptHashes) table.script_hashes.push_back(CspHash{CspHash::Kind::Script, h});');
  lines.push('  for (const char* p : kPages) table.page_hashes[p] = {};');
  lines.push('  return table;');
  lines.push('}');
  lines.push('');
  lines.push('}  // namespace myrelbrook::config');
  lines.push('');
  return lines.join('\n');
}

function emitJson(result) {
  const files = {};
  for (const e of result.entries) {
    files[e.path] = { brotli: e.brotli.toString('base64'), source: e.source.toString('base64') };
  }
  return JSON.stringify({ files, scriptHashes: result.scriptHashes, pageHashes: result.pageHashes }, null, 1) + '\n';
}

function writeFile(file, text) {
  fs.mkdirSync(path.dirname(path.resolve(file)), { recursive: true });
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

// Writes the decoded files into a fresh folder, then puts it in place of
// `dir`, so no file of an earlier build (an old bundle name) stays behind.
// An existing folder is replaced only when it is itself a built site.
function writeSite(dir, result) {
  const target = path.resolve(dir);
  if (fs.existsSync(target)) {
    const entries = fs.readdirSync(target);
    if (entries.length > 0 && !entries.includes('ui-version.json')) {
      throw new BuildError(`--site ${dir}: the folder exists and is not a built site`);
    }
  }
  const tmp = `${target}.tmp-${process.pid}`;
  fs.rmSync(tmp, { recursive: true, force: true });
  for (const e of result.entries) {
    const file = path.join(tmp, e.path.slice(1));
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, e.source);
  }
  fs.rmSync(target, { recursive: true, force: true });
  fs.renameSync(tmp, target);
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const result = await buildAssets(opts);
  if (opts.out) writeFile(opts.out, emitCpp(result));
  if (opts.json) writeFile(opts.json, emitJson(result));
  if (opts.site) writeSite(opts.site, result);
}

main().catch((err) => {
  const msg = err instanceof BuildError ? err.message : err?.stack || String(err);
  process.stderr.write(`build-assets: ${msg}\n`);
  process.exit(1);
});
