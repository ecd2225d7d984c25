import assert from 'node:assert/strict';
import { test } from 'node:test';

import { playOrInstall } from '../../../web/src/main/launch-controller.js';
import { profileForServer } from '../../../web/src/main/data-loader.js';

const installed = { id: 'a', runtime: { installed: true, ready: true } };
const refusal = (code) => Object.assign(new Error(code), { code });

// Runs playOrInstall with scripted launch failures and install answers.
async function play(profile, { launches = [], installs = [] } = {}) {
  const calls = [];
  let outcome = 'ok';
  try {
    await playOrInstall({
      profile,
      install: async (options) => {
        calls.push(['install', options ?? null]);
        return installs.shift() ?? true;
      },
      launch: async () => {
        calls.push(['launch']);
        const failure = launches.shift();
        if (failure) throw failure;
      },
    });
  } catch (error) {
    outcome = error.code ?? error.message;
  }
  return { calls, outcome };
}

test('playOrInstall', async () => {
  // [name, profile, script, calls, outcome]
  const rows = [
    ['not installed: install only', { id: 'a', runtime: { installed: false, ready: true } }, {}, [['install', null]], 'ok'],
    ['no runtime record: install only', { id: 'a' }, {}, [['install', null]], 'ok'],
    ['installed: one launch', installed, {}, [['launch']], 'ok'],
    [
      'PROFILE_NOT_READY: install, then one more launch',
      installed,
      { launches: [refusal('PROFILE_NOT_READY')] },
      [['launch'], ['install', { forceRuntime: false }], ['launch']],
      'ok',
    ],
    [
      'RUNTIME_NOT_READY forces the runtime step',
      installed,
      { launches: [refusal('RUNTIME_NOT_READY')] },
      [['launch'], ['install', { forceRuntime: true }], ['launch']],
      'ok',
    ],
    [
      'an install answering false: no second launch, nothing passed on',
      installed,
      { launches: [refusal('RUNTIME_NOT_READY')], installs: [false] },
      [['launch'], ['install', { forceRuntime: true }]],
      'ok',
    ],
    [
      'a second failure is passed on',
      installed,
      { launches: [refusal('PROFILE_NOT_READY'), refusal('PROFILE_NOT_READY')] },
      [['launch'], ['install', { forceRuntime: false }], ['launch']],
      'PROFILE_NOT_READY',
    ],
    ['another failure is passed on at once', installed, { launches: [refusal('MAINTENANCE')] }, [['launch']], 'MAINTENANCE'],
  ];
  for (const [name, profile, script, calls, outcome] of rows) {
    const got = await play(profile, script);
    assert.deepEqual(got.calls, calls, name);
    assert.equal(got.outcome, outcome, name);
  }
});

test('profileForServer', () => {
  const builds = [
    { id: 'any-1', serverId: '' },
    { id: 'forge-a', serverId: 'forge' },
    { id: 'forge-b', serverId: 'forge' },
    { id: 'any-2' },
  ];
  // [serverId, saved profileId, chosen]
  const rows = [
    ['', 'forge-b', 'forge-b'],
    ['', 'missing', 'any-1'],
    ['forge', 'forge-b', 'forge-b'],
    ['forge', 'any-1', 'forge-a'],
    ['survival', 'any-2', 'any-2'],
    ['survival', 'forge-a', 'any-1'],
  ];
  for (const [serverId, profileId, chosen] of rows) {
    assert.equal(profileForServer(builds, serverId, profileId).id, chosen, `${serverId}/${profileId}`);
  }
  const bound = [{ id: 'forge-a', serverId: 'forge' }];
  for (const [list, serverId] of [[bound, 'survival'], [[], ''], [undefined, 'forge']]) {
    assert.throws(() => profileForServer(list, serverId, 'forge-a'), {
      message: 'Для выбранного сервера нет доступной сборки. Выберите другой сервер.',
    });
  }
});
