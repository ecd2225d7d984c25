// The layers include one way only: base ← platform ← config ← update ← shell.
// Reads every source under <src> and prints each #include of ours that
// reaches a layer above its own; exits 1 when there is any.
//   node tests/layers/check-includes.mjs <src>
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

// What each folder may include besides itself.
const allowed = {
  base: [],
  platform: ['base'],
  config: ['base', 'platform'],
  update: ['base', 'platform', 'config'],
};

function* sources(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(path);
    else if (/\.(h|hpp|cpp)$/.test(entry.name)) yield path;
  }
}

export function offending(src) {
  const found = [];
  for (const file of sources(src)) {
    const name = relative(src, file).split(sep).join('/');
    const layer = name.split('/')[0];
    if (!(layer in allowed)) continue;  // shell and the entry: the composition root
    readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
      const m = /^\s*#\s*include\s*"([^"]+)"/.exec(line);
      if (!m) return;
      const target = m[1].split('/')[0];
      if (!m[1].includes('/') || target === layer || allowed[layer].includes(target)) return;
      found.push(`src/${name}:${i + 1}: ${line.trim()}`);
    });
  }
  return found.sort();
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const found = offending(process.argv[2]);
  for (const line of found) console.log(line);
  if (found.length) {
    console.log(`${found.length} include(s) against the layers base ← platform ← config ← update ← shell`);
    process.exit(1);
  }
}
