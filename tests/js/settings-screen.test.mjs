import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { settingsSaveBody } from '../../web/src/settings-screen.js';
import { reportView } from '../../web/src/launcher-update.js';

const RECORD = Object.freeze({
  profileId: 'vanilla',
  serverId: 'forge',
  gameRoot: '/games',
  downloadLimitMbps: 0,
  javaPath: '',
  minMemoryMb: 1024,
  maxMemoryMb: 4096,
  discordPresence: true,
  launcherUpdateChannel: 'beta',
  uiUpdateChannel: 'beta',
  profileChannel: 'beta',
  profileJvmArguments: { vanilla: '-Da=1' },
  unknownKey: 'kept',
});

const STABLE = { profileChannel: 'stable', launcherUpdateChannel: 'stable', uiUpdateChannel: 'stable' };

describe('save body', () => {
  // [name, record, form values, discord, mode, expected body (partial: checked key by key), absent keys]
  const rows = [
    [
      'record keys kept, enabled fields as strings, numbers converted',
      RECORD,
      { serverId: 'creative', gameRoot: '/other', javaPath: 'managed', minMemoryMb: '2048', maxMemoryMb: '8192', downloadLimitMbps: '12.5', customJvmArguments: '-Db=2' },
      false,
      { globalOnly: false, profileId: 'forge-build' },
      {
        ...RECORD,
        ...STABLE,
        serverId: 'creative',
        gameRoot: '/other',
        javaPath: 'managed',
        minMemoryMb: 2048,
        maxMemoryMb: 8192,
        downloadLimitMbps: 12.5,
        customJvmArguments: '-Db=2',
        discordPresence: false,
        memoryProfileId: 'vanilla',
      },
      [],
    ],
    [
      'disabled memory fields keep the stored numbers',
      RECORD,
      { serverId: 'forge' },
      true,
      { globalOnly: false, profileId: 'x' },
      { ...RECORD, ...STABLE, discordPresence: true, memoryProfileId: 'vanilla' },
      [],
    ],
    [
      'a missing memory key stays absent instead of becoming null',
      { serverId: '', downloadLimitMbps: 5 },
      {},
      true,
      { globalOnly: false },
      { serverId: '', downloadLimitMbps: 5, ...STABLE, discordPresence: true, memoryProfileId: '' },
      ['minMemoryMb', 'maxMemoryMb'],
    ],
    [
      'memoryProfileId falls back to the current build',
      { serverId: '' },
      {},
      false,
      { globalOnly: false, profileId: 'current' },
      { serverId: '', ...STABLE, discordPresence: false, memoryProfileId: 'current' },
      ['minMemoryMb', 'maxMemoryMb', 'downloadLimitMbps'],
    ],
    [
      'global mode sends exactly three keys',
      RECORD,
      { serverId: 'ignored' },
      true,
      { globalOnly: true, profileId: 'x' },
      { discordPresence: true, launcherUpdateChannel: 'stable', uiUpdateChannel: 'stable' },
      [],
    ],
  ];
  for (const [name, record, values, discordPresence, mode, expected, absent] of rows) {
    test(name, () => {
      const body = settingsSaveBody(record, { values, discordPresence }, mode);
      assert.deepEqual(body, expected);
      for (const key of absent) assert.equal(Object.hasOwn(body, key), false, key);
      const sent = JSON.parse(JSON.stringify(body));
      for (const value of Object.values(sent)) assert.notEqual(value, null);
    });
  }

  test('the record is not changed', () => {
    const record = structuredClone(RECORD);
    settingsSaveBody(record, { values: { minMemoryMb: '600' }, discordPresence: false }, { globalOnly: false });
    assert.deepEqual(record, RECORD);
  });
});

describe('update button', () => {
  // [report, text, title, disabled, error]
  const rows = [
    [{ phase: 'checking', channel: 'stable' }, 'Проверяем…', 'Проверяем…', true, ''],
    [{ phase: 'current' }, 'Проверить обновление', 'Актуальная версия', false, ''],
    [{ phase: 'managed', managedBy: 'winget' }, 'Проверить обновление', 'Обновляется через pacman', false, ''],
    [{ phase: 'waiting', version: '0.6.3' }, 'Проверить обновление', 'Обновление 0.6.3 · после завершения работы', true, ''],
    [{ phase: 'installing', version: '0.6.3' }, 'Обновляем…', 'Обновляем до 0.6.3…', true, ''],
    [{ phase: 'restarting' }, 'Перезапускаем…', 'Перезапускаем лаунчер…', true, ''],
    [
      { phase: 'error', stage: 'installing', error: 'EACCES' },
      'Повторить обновление',
      'Ошибка обновления · повторить',
      false,
      'Не удалось установить обновление. Проверьте доступ к папке лаунчера и повторите попытку.',
    ],
    [
      { phase: 'error', error: 'Канал обновления изменился. Повторите проверку.' },
      'Повторить обновление',
      'Ошибка обновления · повторить',
      false,
      'Канал обновления изменился. Повторите проверку.',
    ],
  ];
  for (const [report, text, title, disabled, error] of rows) {
    test(report.phase + (report.stage ? ` (${report.stage})` : ''), () => {
      assert.deepEqual(reportView(report), { text, title, disabled, error });
    });
  }
});
