// Every repository path a README names in backticks exists: prints each one
// that names nothing and exits 1 when there is any.
//   node tests/docs/check-paths.mjs <source dir>
// A path counts as named when it exists from the repository's root or from the
// README's folder, or, written short as the text around it allows (`js/`,
// `shell/lifecycle.h`, `fake-clock.mjs`), when it is the end of a repository
// path. Placeholders (`<build>/…`, `src/<name>.js`) and what a build or a run
// writes (build folders, `node_modules`, absolute paths, addresses) are left out.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, sep, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const READMES = ['README.md', 'tools/README.md', 'tools/local-server/README.md'];

// Files the launcher, the build or a test writes, named without a placeholder.
export const WRITTEN_AT_RUN_TIME = new Set([
  'ui-version.json',          // beside the built site's pages
  'logs/native-startup.log',  // in the data folder
  'canon.py',                 // made by the canonical JSON test
  '.setup.lock',
]);

const SKIPPED_DIRS = new Set(['.git', 'node_modules']);

// Repository paths relative to root, folders with a trailing slash.
export function listTree(root) {
  const out = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (SKIPPED_DIRS.has(entry.name) || (dir === root && /^build/.test(entry.name))) continue;
      const path = join(dir, entry.name);
      const name = relative(root, path).split(sep).join('/');
      if (entry.isDirectory()) {
        out.push(`${name}/`);
        walk(path);
      } else {
        out.push(name);
      }
    }
  };
  walk(root);
  return out;
}

// The code spans of a Markdown text, fenced blocks left out.
export function codeSpans(markdown) {
  const text = markdown.replace(/^```[^\n]*\n[\s\S]*?^```[^\n]*$/gm, '');
  return [...text.matchAll(/`([^`]+)`/g)].map((m) => m[1].replace(/\s+/g, ' ').trim());
}

// `a-{x,y}.b` → `a-x.b`, `a-y.b`.
function expandBraces(word) {
  const m = word.match(/^(.*?)\{([^{}]*,[^{}]*)\}(.*)$/);
  if (!m) return [word];
  return m[2].split(',').flatMap((part) => expandBraces(`${m[1]}${part}${m[3]}`));
}

function globRegExp(path) {
  const body = path.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '[^/]*');
  return new RegExp(`^${body}$`);
}

// The words of a span that claim to be repository paths, each with how to look it up.
function candidates(span, context) {
  const out = [];
  for (let word of span.split(' ')) {
    word = word.replace(/^\.\//, '').replace(/[,;:]$/, '');
    if (!word || word.startsWith('/') || word.startsWith('-') || /^\.\.\/\.\./.test(word)) continue;
    if (/[<>…$=?#:@]|\.\.\.|^https?/.test(word)) continue;  // placeholders, settings, addresses
    if (!/^[\w.*{},/+-]+$/.test(word)) continue;
    const first = word.split('/')[0];
    if (/^build/.test(first) || first === 'node_modules') continue;  // what a build writes
    if (WRITTEN_AT_RUN_TIME.has(word)) continue;
    const ext = word.match(/\.([A-Za-z0-9]+)$/)?.[1];
    const anchored = (word.includes('/') && (context.topLevel.has(first) || context.localTop.has(first)))
      || word.startsWith('../');
    const named = word.endsWith('/') || (ext !== undefined && context.extensions.has(ext));
    if (anchored) out.push({ word, anchored: true });
    else if (named) out.push({ word, anchored: false });
  }
  return out;
}

// The backticked paths of `markdown` (a README at `readmePath`, relative to the
// root) that name nothing in `files` (from listTree).
export function missingPaths(markdown, readmePath, files) {
  const all = new Set(files);
  const readmeDir = readmePath.includes('/') ? readmePath.slice(0, readmePath.lastIndexOf('/') + 1) : '';
  const topLevel = new Set(files.map((f) => f.split('/')[0]));
  const localTop = new Set(files.filter((f) => f.startsWith(readmeDir)).map((f) => f.slice(readmeDir.length).split('/')[0]));
  const extensions = new Set(files.map((f) => f.match(/\.([A-Za-z0-9]+)$/)?.[1]).filter(Boolean));
  const context = { topLevel, localTop, extensions };

  const resolve = (path) => {
    const parts = [];
    for (const part of path.split('/')) {
      if (part === '..') parts.pop();
      else if (part !== '.') parts.push(part);
    }
    return parts.join('/');
  };
  const exists = (path) => {
    if (path.includes('*')) {
      const re = globRegExp(path.replace(/\/$/, ''));
      return files.some((f) => re.test(f.replace(/\/$/, '')));
    }
    return all.has(path) || all.has(`${path.replace(/\/$/, '')}/`);
  };
  const isTail = (path) => {
    const bare = path.replace(/\/$/, '');
    const re = path.includes('*') ? globRegExp(`*/${bare}`.replace(/^\*\//, '')) : null;
    return files.some((f) => {
      const g = f.replace(/\/$/, '');
      if (re) return g.split('/').some((_, i, parts) => re.test(parts.slice(i).join('/')));
      return g === bare || g.endsWith(`/${bare}`);
    });
  };

  const missing = [];
  for (const span of codeSpans(markdown)) {
    for (const { word, anchored } of candidates(span, context)) {
      const found = expandBraces(word).every((path) => {
        if (exists(resolve(path)) || exists(resolve(readmeDir + path))) return true;
        return !anchored && isTail(path);
      });
      if (!found && !missing.includes(word)) missing.push(word);
    }
  }
  return missing;
}

function main(root) {
  const files = listTree(root);
  let failed = false;
  for (const readme of READMES) {
    for (const word of missingPaths(readFileSync(join(root, readme), 'utf8'), readme, files)) {
      console.log(`${readme}: \`${word}\` names nothing in the repository`);
      failed = true;
    }
  }
  process.exit(failed ? 1 : 0);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', '..'));
}
