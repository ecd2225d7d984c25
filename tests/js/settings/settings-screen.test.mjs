import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { settingsSaveBody } from '../../../web/src/settings/settings-screen.js';
import { reportView } from '../../../web/src/settings/launcher-update.js';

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

// The settings screen on the page's own markup, with form controls that hold
// text values and a form that knows its fields.
async function settingsPage(record, stateFields = {}) {
  const { loadHtml, FakeEvent } = await import('../fake-dom.mjs');
  const { settle } = await import('../fake-clock.mjs');
  const { createSettingsScreen } = await import('../../../web/src/settings/settings-screen.js');
  const { createUiState } = await import('../../../web/src/main/ui-state.js');
  const document = loadHtml(new URL('../../../web/index.html', import.meta.url));
  const $ = (selector) => document.querySelector(selector);
  const form = $('#settingsForm');
  const controls = form.querySelectorAll('input, select, textarea');
  for (const node of controls) {
    let value = '';
    Object.defineProperty(node, 'value', { get: () => value, set: (v) => (value = v === null || v === undefined ? '' : String(v)), configurable: true });
    node.checked = false;
    node.readOnly = false;
    node.name = node.getAttribute('name') ?? '';
  }
  form.elements = Object.assign([...controls, ...form.querySelectorAll('button')], {
    namedItem: (name) => controls.find((node) => node.getAttribute('name') === name) ?? null,
  });
  form.reset = () => {
    for (const node of controls) node.value = '';
  };
  const state = Object.assign(createUiState(), { authenticated: true, remoteMode: false, sessionGeneration: 1 }, stateFields);
  const puts = [];
  const request = async (url, init = {}) => {
    if ((init.method ?? 'GET') === 'PUT') {
      puts.push(JSON.parse(init.body));
      return JSON.parse(init.body);
    }
    return structuredClone(record);
  };
  const tabs = { open() {}, validate: () => true, close() {}, dispose() {} };
  const screen = createSettingsScreen({ request, $, state, document, alert: () => {}, createTabs: () => tabs });
  const submit = async () => {
    form.dispatchEvent(new FakeEvent('submit'));
    await settle();
  };
  return { document, $, state, screen, puts, submit, settle, field: (name) => form.elements.namedItem(name) };
}

describe('stored JVM text of null', () => {
  const build = { id: 'vanilla', name: 'Ванильная' };
  const record = {
    ...RECORD,
    javaPath: 'managed',
    customJvmArguments: null,
    profileJvmArguments: { vanilla: '-Dbuild=own' },
  };
  // [name, edit of the box or null, expected customJvmArguments of the body (undefined: not sent)]
  const rows = [
    ['an untouched save leaves it out', null, undefined],
    ['an edited box is sent', '-Dmine=1', '-Dmine=1'],
    ['an emptied box is sent', '', ''],
  ];
  for (const [name, edit, sent] of rows) {
    test(name, async () => {
      const page = await settingsPage(record, { profile: build, profileChoices: [build] });
      await page.screen.openSettings();
      assert.equal(page.field('customJvmArguments').value, '-Dbuild=own', 'null is filled as the build text');
      if (edit !== null) page.field('customJvmArguments').value = edit;
      await page.submit();
      assert.equal(page.puts.length, 1);
      const [body] = page.puts;
      assert.equal(Object.hasOwn(body, 'customJvmArguments'), sent !== undefined);
      assert.equal(body.customJvmArguments, sent);
      const changed = Object.keys(body).filter((key) => JSON.stringify(body[key]) !== JSON.stringify(record[key]));
      if (edit === null) assert.equal(changed.includes('customJvmArguments'), false, changed.join());
    });
  }
  test('absent counts the same as null', () => {
    const { customJvmArguments, ...stored } = record;
    const body = settingsSaveBody(stored, { values: { customJvmArguments: '-Dbuild=own' }, jvmFilled: '-Dbuild=own' }, { globalOnly: false });
    assert.equal(Object.hasOwn(body, 'customJvmArguments'), false);
    const nulled = settingsSaveBody(record, { values: {}, jvmFilled: '' }, { globalOnly: false });
    assert.equal(Object.hasOwn(nulled, 'customJvmArguments'), false, 'a disabled box sends no null');
  });
});

describe('close()', () => {
  const rows = [
    ['an open screen', async (page) => page.screen.openSettings()],
    ['a screen still loading', async (page) => void page.screen.openSettings()],
  ];
  for (const [name, open] of rows) {
    test(name, async () => {
      const page = await settingsPage({ ...RECORD });
      await open(page);
      assert.equal(page.$('#settings').classList.contains('hidden'), false);
      assert.ok(page.state.settingsOpen === true || page.state.settingsOpening !== null);
      page.screen.close();
      assert.equal(page.$('#settings').classList.contains('hidden'), true);
      assert.equal(page.document.body.classList.contains('settings-open'), false);
      assert.equal(page.state.settingsOpen, false);
      assert.equal(page.state.settingsOpening ?? null, null);
      await page.settle();
      assert.equal(page.state.settingsOpen, false, 'a late load changes nothing');
    });
  }
});

describe('a broken field on a hidden tab', () => {
  async function tabsPage() {
    const { loadHtml, FakeEvent } = await import('../fake-dom.mjs');
    const { FakeClock } = await import('../fake-clock.mjs');
    const { createSettingsTabs } = await import('../../../web/src/settings/settings-tabs.js');
    const document = loadHtml(new URL('../../../web/index.html', import.meta.url));
    const $ = (selector) => document.querySelector(selector);
    const form = $('#settingsForm');
    form.elements = { namedItem: (name) => form.querySelector(`[name="${name}"]`) };
    const reported = [];
    for (const node of form.querySelectorAll('input, textarea, select')) {
      node.reportValidity = () => {
        reported.push(node.getAttribute('name'));
        node.dispatchEvent(new FakeEvent('invalid'));
        return false;
      };
    }
    const clock = new FakeClock();
    const state = { settingsOpen: true, sessionGeneration: 1 };
    const tabs = createSettingsTabs({ $, state, document, request: async () => ({}), ...clock.timers });
    tabs.open(true);
    // What the browser does on a blocked submit: one invalid event a broken field, in order.
    const check = (...names) =>
      names.map((name) => {
        const event = new FakeEvent('invalid');
        form.querySelector(`[name="${name}"]`).dispatchEvent(event);
        return event.defaultPrevented;
      });
    return { document, $, tabs, clock, check, reported, field: (name) => form.querySelector(`[name="${name}"]`) };
  }

  // [name, broken fields in document order, prevented flags, tab after, focused field or null]
  const rows = [
    ['only on the hidden JVM tab', ['javaPath', 'minMemoryMb'], [true, true], 'jvm', 'javaPath'],
    ['on the shown tab too: the browser shows that one', ['playerName', 'javaPath'], [false, true], 'general', null],
  ];
  for (const [name, broken, prevented, tab, focused] of rows) {
    test(name, async () => {
      const page = await tabsPage();
      assert.equal(page.tabs.activeTab, 'general');
      assert.deepEqual(page.check(...broken), prevented);
      assert.equal(page.tabs.activeTab, 'general', 'nothing moves during the browser check');
      await page.clock.advance(1);
      assert.equal(page.tabs.activeTab, tab);
      assert.equal(page.$('#settingsJvm').classList.contains('hidden'), tab !== 'jvm');
      assert.deepEqual(page.reported, focused ? [focused] : []);
      assert.equal(page.document.activeElement ?? null, focused ? page.field(focused) : null);
      page.tabs.dispose();
    });
  }
});
