import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchStandin, openEventStream, waitFor } from '../testing.mjs';

let s;
before(async () => {
  s = await launchStandin();
});
after(() => s.stop());

const headers = () => ({ cookie: `myrelbrook_desktop=${s.token}`, 'x-myrelbrook-api-version': '1' });
const call = (method, path) => fetch(`${s.origin}${path}`, { method, headers: headers() });
const messages = (stream) =>
  stream.chunks
    .join('')
    .split('\n')
    .filter((line) => line.startsWith('data: '))
    .map((line) => JSON.parse(line.slice(6)));

test('install steps report start, progress and complete of a fresh operation; runtime marks the build installed', async () => {
  const stream = await openEventStream(s.origin, s.token);
  try {
    await s.controls.waitForStreams(1);
    const build = async () => (await (await call('GET', '/api/profiles')).json()).find((b) => b.id === 'forge-1.20.1');
    assert.equal((await build()).runtime.installed, false);

    const repair = await call('POST', '/api/profiles/forge-1.20.1/repair');
    assert.equal(repair.status, 200);
    assert.deepEqual(await repair.json(), { ready: 1534, total: 1534 });
    assert.equal((await build()).runtime.installed, false, 'the runtime step installs the runtime');
    assert.equal((await call('POST', '/api/profiles/forge-1.20.1/runtime')).status, 200);
    assert.equal((await call('POST', '/api/profiles/forge-1.20.1/clean-install')).status, 200);
    await waitFor(() => messages(stream).filter((e) => e.type.endsWith('-complete')).length === 3, 5000, 'three operations');

    const events = messages(stream);
    const byOperation = new Set(events.map((e) => e.operationId));
    assert.equal(byOperation.size, 3, 'one fresh id per step');
    for (const [kind, list] of [['repair'], ['runtime'], ['clean-install']].map(([k]) => [k, events.filter((e) => e.type.startsWith(`${k}-`))])) {
      const types = list.map((e) => e.type.slice(kind.length + 1));
      assert.equal(types[0], 'start', kind);
      assert.equal(types.at(-1), 'complete', kind);
      assert.ok(types.slice(1, -1).length >= 1 && types.slice(1, -1).every((t) => t === 'progress'), kind);
      assert.ok(list.every((e) => e.profileId === 'forge-1.20.1' && e.operationId === list[0].operationId), kind);
    }
    const after = await build();
    assert.deepEqual(after.runtime, { installed: true, ready: false }, 'a clean install leaves the runtime to be prepared again');
  } finally {
    stream.close();
  }
});

test('the local world holds the variety of builds the interface shows', async () => {
  const builds = await (await call('GET', '/api/profiles')).json();
  const has = (predicate) => builds.some(predicate);
  assert.ok(has((b) => b.runtime.installed && b.minecraft.loader === 'Vanilla'));
  assert.ok(has((b) => !b.runtime.installed));
  assert.ok(has((b) => b.optionalGroups.length > 0));
  assert.ok(has((b) => b.unavailable));
  assert.ok(has((b) => b.status.error));
  const launch = await call('POST', '/api/profiles/vanilla-1.20.1/launch');
  assert.equal(launch.status, 202);
  assert.deepEqual(await launch.json(), {});
});
