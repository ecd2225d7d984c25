// The launcher's URL reader against Node's own WHATWG URL over a corpus of
// tricky addresses: whether each parses, its written form and its origin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { isDeepStrictEqual } from 'node:util';

const probe = process.env.URL_PROBE;
const corpus = JSON.parse(readFileSync(new URL('./corpus.json', import.meta.url), 'utf8'));

function node(input) {
  try {
    const url = new URL(input);
    return { ok: true, href: url.href, origin: url.origin };
  } catch {
    return { ok: false };
  }
}

function ours(inputs) {
  const run = spawnSync(probe, { input: inputs.map((s) => JSON.stringify(s)).join('\n') + '\n', encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const lines = run.stdout.trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(lines.length, inputs.length);
  return lines;
}

test('the probe is built', () => assert.ok(probe, 'URL_PROBE names the probe executable'));

test('agrees with Node on every listed address', () => {
  const got = ours(corpus.agree);
  const mismatches = corpus.agree
    .map((input, i) => ({ input, ours: got[i], node: node(input) }))
    .filter((c) => !isDeepStrictEqual(c.ours, c.node));
  assert.deepEqual(mismatches, []);
});

test('differs from Node only where the list says why', () => {
  const inputs = corpus.differ.map((c) => c.input);
  const got = ours(inputs);
  corpus.differ.forEach((c, i) => {
    assert.ok(c.reason, `${JSON.stringify(c.input)} needs a reason`);
    assert.notDeepEqual(got[i], node(c.input), `${JSON.stringify(c.input)} agrees now: move it to "agree"`);
  });
});
