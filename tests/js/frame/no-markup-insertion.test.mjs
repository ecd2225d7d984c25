import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

// Page scripts put outside text into the page only as text or attributes.
const FORBIDDEN = /\b(innerHTML|outerHTML|insertAdjacentHTML|createContextualFragment)\b|document\.write(ln)?\b/;
const SOURCES = fileURLToPath(new URL('../../../web/src', import.meta.url));

function* scripts(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* scripts(path);
    else if (/\.(m?js|ts)$/.test(entry.name)) yield path;
  }
}

test('no page script inserts markup', () => {
  const offenders = [];
  for (const path of scripts(SOURCES)) {
    readFileSync(path, 'utf8')
      .split('\n')
      .forEach((line, index) => {
        if (FORBIDDEN.test(line)) offenders.push(`${path}:${index + 1}: ${line.trim()}`);
      });
  }
  assert.deepEqual(offenders, []);
});
