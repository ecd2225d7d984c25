// The browser tests' fake bridge: the real global's member tree (the gui test
// checks the real one against the same file) and the answers it scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { fakeShell, memberTree } from '../../e2e/fake-shell.mjs';

const REAL = JSON.parse(readFileSync(new URL('../../fixtures/shell-members.json', import.meta.url), 'utf8'));

const installed = (options) => {
  const target = {};
  fakeShell(options, target);
  return { shell: target.MyrelbrookShell, control: target.__fakeShell, target };
};

// Settles a promise into {value} or {error, type}, as the gui tests do.
const settle = (promise) =>
  promise.then(
    (value) => ({ value }),
    (error) => ({ error, type: typeof error }),
  );

test('the fake has the real global member tree; `without` drops exactly that member', () => {
  assert.deepEqual(memberTree(installed().target), REAL);
  for (const left of ['invoke', 'currentWindow']) {
    const expected = structuredClone(REAL);
    delete expected.value.members[left];
    assert.deepEqual(memberTree(installed({ without: [left] }).target), expected, left);
  }
  assert.deepEqual(Object.keys(installed().target), ['MyrelbrookShell']);
});

test('commands answer as scripted, others as not found, always with plain strings', async () => {
  const { shell, control } = installed({
    replies: { prepare_launcher_update: { value: { available: false } }, open_microsoft_login: { error: 'Нет' } },
  });
  const cases = [
    [shell.invoke('prepare_launcher_update'), { value: { available: false } }],
    [shell.invoke('open_microsoft_login', { url: 'https://x.test/' }), { error: 'Нет', type: 'string' }],
    [shell.invoke('use_installed_ui'), { error: 'command use_installed_ui not found', type: 'string' }],
    [shell.currentWindow.minimize(), { value: null }],
  ];
  for (const [promise, expected] of cases) assert.deepEqual(await settle(promise), expected);

  control.script('plugin:window|close', { error: 'Command plugin:window|close not allowed by ACL' });
  control.script('use_installed_ui', { value: 'ok' });
  assert.deepEqual(await settle(shell.currentWindow.close()), {
    error: 'Command plugin:window|close not allowed by ACL',
    type: 'string',
  });
  assert.deepEqual(await settle(shell.invoke('use_installed_ui')), { value: 'ok' });
  assert.deepEqual(control.calls(), [
    { member: 'invoke', command: 'prepare_launcher_update', args: {} },
    { member: 'invoke', command: 'open_microsoft_login', args: { url: 'https://x.test/' } },
    { member: 'invoke', command: 'use_installed_ui', args: {} },
    { member: 'currentWindow.minimize' },
    { member: 'currentWindow.close' },
    { member: 'invoke', command: 'use_installed_ui', args: {} },
  ]);
});

test('events reach listeners of their name until they unlisten; a refused listen keeps none', async () => {
  const { shell, control } = installed();
  const got = [];
  const unlisten = await shell.event.listen('launcher-update-progress', (e) => got.push(['a', e]));
  await shell.event.listen('other', (e) => got.push(['b', e]));
  assert.equal(control.emit('launcher-update-progress', { downloaded: 1 }), 1);
  await unlisten();
  await unlisten();
  assert.equal(control.emit('launcher-update-progress', { downloaded: 2 }), 0);
  assert.equal(control.emit('other', null), 1);
  assert.deepEqual(got, [
    ['a', { event: 'launcher-update-progress', payload: { downloaded: 1 } }],
    ['b', { event: 'other', payload: null }],
  ]);
  assert.deepEqual(
    control.calls().map((c) => `${c.member} ${c.event}`),
    ['event.listen launcher-update-progress', 'event.listen other', 'unlisten launcher-update-progress'],
  );

  const refused = installed({ replies: { 'plugin:event|listen': { error: 'Command plugin:event|listen not allowed by ACL' } } });
  const outcome = await settle(refused.shell.event.listen('x', () => assert.fail('delivered')));
  assert.equal(outcome.error, 'Command plugin:event|listen not allowed by ACL');
  assert.equal(refused.control.emit('x', 1), 0);
  assert.deepEqual(await settle(shell.event.listen('x', 'not a function')), {
    error: 'handler must be a function',
    type: 'string',
  });
});
