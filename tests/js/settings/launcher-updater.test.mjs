import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { settle } from '../fake-clock.mjs';
import {
  createLauncherUpdater,
  parseProgress,
  progressButtonText,
  updateErrorMessage,
} from '../../../web/src/settings/launcher-updater.js';

const DISK = 'Недостаточно места на диске. Освободите место и повторите обновление.';
const VERIFY = 'Не удалось проверить файл обновления. Повторите загрузку.';
const INSTALL = 'Не удалось установить обновление. Проверьте доступ к папке лаунчера и повторите попытку.';
const NETWORK = 'Не удалось загрузить обновление. Проверьте соединение и повторите попытку.';

// A shell whose commands answer when the test says so.
function scriptedShell() {
  const calls = [];
  const waiting = [];
  const invoke = (command) =>
    new Promise((resolve, reject) => {
      calls.push(command);
      waiting.push({ command, resolve, reject });
    });
  const next = async (command) => {
    await settle();
    const index = waiting.findIndex((entry) => entry.command === command);
    assert.notEqual(index, -1, `no pending ${command}; calls: ${calls.join(', ')}`);
    return waiting.splice(index, 1)[0];
  };
  return {
    calls,
    invoke,
    pending: () => waiting.map((entry) => entry.command),
    async answer(command, value) {
      (await next(command)).resolve(value);
      await settle();
    },
    async fail(command, error) {
      (await next(command)).reject(error);
      await settle();
    },
  };
}

function setup({ busy = false, channel = 'stable' } = {}) {
  const shell = scriptedShell();
  const reports = [];
  const world = { time: 0, busy, channel };
  const updater = createLauncherUpdater({
    invoke: shell.invoke,
    isBusy: () => world.busy,
    onState: (report) => reports.push(report),
    getChannel: () => world.channel,
    now: () => world.time,
  });
  const phases = () => reports.map((report) => report.phase);
  return { shell, reports, world, updater, phases, last: () => reports.at(-1) };
}

const available = { available: true, channel: 'stable', version: '0.6.3', releaseId: 'r1', downloaded: true };

describe('updater timing', () => {
  // [name, prepare outcome (reply, or {reject}), expected report, delay until the next check]
  const rows = [
    ['nothing found', { available: false, channel: 'stable' }, { phase: 'current' }, 900000],
    ['managed', { available: false, managedBy: 'winget' }, { phase: 'managed', managedBy: 'winget' }, 900000],
    ['cancelled reads as current', { available: false, cancelled: true }, { phase: 'current' }, 900000],
    [
      'reply for another channel',
      { available: false, channel: 'beta' },
      { phase: 'error', error: 'Канал обновления изменился. Повторите проверку.' },
      60000,
    ],
    ['failed check', { reject: 'connection refused' }, { phase: 'error', stage: 'checking', error: 'connection refused' }, 60000],
  ];
  for (const [name, outcome, report, delay] of rows) {
    test(name, async () => {
      const { shell, updater, world, last } = setup();
      world.time = 1000;
      const ticking = updater.tick();
      assert.deepEqual(last(), { phase: 'checking', channel: 'stable' });
      if (outcome.reject) await shell.fail('prepare_launcher_update', outcome.reject);
      else await shell.answer('prepare_launcher_update', outcome);
      await ticking;
      assert.deepEqual(last(), report);
      world.time = 1000 + delay - 1;
      await updater.tick();
      assert.deepEqual(shell.calls, ['prepare_launcher_update'], 'no check before the window ends');
      world.time = 1000 + delay;
      updater.tick();
      await settle();
      assert.deepEqual(shell.calls, ['prepare_launcher_update', 'prepare_launcher_update']);
    });
  }

  test('a forced tick checks inside the window', async () => {
    const { shell, updater } = setup();
    updater.tick();
    await shell.answer('prepare_launcher_update', { available: false });
    updater.tick({ force: true });
    await settle();
    assert.equal(shell.calls.length, 2);
  });

  test('a failed installation retries a minute later; false reads "Обновление не подготовлено"', async () => {
    const { shell, updater, world, last } = setup();
    const ticking = updater.tick();
    await shell.answer('prepare_launcher_update', available);
    assert.deepEqual(last(), { phase: 'installing', version: '0.6.3' });
    assert.equal(updater.installing, true);
    await shell.answer('install_launcher_update', false);
    await ticking;
    assert.equal(last().phase, 'error');
    assert.equal(last().stage, 'installing');
    assert.equal(last().error.message, 'Обновление не подготовлено');
    assert.equal(updateErrorMessage(last().error, 'installing'), 'Обновление не подготовлено');
    assert.equal(updater.installing, false);
    world.time = 59999;
    await updater.tick();
    assert.equal(shell.calls.filter((c) => c === 'prepare_launcher_update').length, 1);
    world.time = 60000;
    updater.tick();
    await settle();
    assert.equal(shell.calls.filter((c) => c === 'prepare_launcher_update').length, 2);
  });

  test('an install reply of true restarts', async () => {
    const { shell, updater, phases } = setup();
    updater.tick();
    await shell.answer('prepare_launcher_update', available);
    await shell.answer('install_launcher_update', true);
    assert.deepEqual(phases(), ['checking', 'installing', 'restarting']);
    assert.equal(updater.installing, true);
    updater.invalidate();
    await settle();
    assert.deepEqual(shell.pending(), [], 'invalidate is ignored while restarting');
  });

  test('a busy user gets waiting on every tick, and the install follows when free', async () => {
    const { shell, updater, world, reports } = setup({ busy: true });
    updater.tick();
    await shell.answer('prepare_launcher_update', available);
    await updater.tick();
    await updater.tick();
    assert.deepEqual(reports.slice(1), [
      { phase: 'waiting', version: '0.6.3' },
      { phase: 'waiting', version: '0.6.3' },
      { phase: 'waiting', version: '0.6.3' },
    ]);
    world.busy = false;
    updater.tick();
    await settle();
    assert.deepEqual(shell.pending(), ['install_launcher_update']);
  });

  test('a channel change before installing drops the update and checks at the next tick', async () => {
    const { shell, updater, world, phases } = setup({ busy: true });
    updater.tick();
    await shell.answer('prepare_launcher_update', available);
    world.channel = 'beta';
    await updater.tick();
    assert.deepEqual(phases(), ['checking', 'waiting']);
    updater.tick();
    await settle();
    assert.deepEqual(shell.calls, ['prepare_launcher_update', 'prepare_launcher_update']);
  });
});

describe('updater generations and channels', () => {
  test('a reply after invalidate is dropped without a report', async () => {
    const { shell, updater, reports } = setup();
    updater.tick();
    await settle();
    updater.invalidate();
    await shell.answer('cancel_launcher_update', null);
    await shell.answer('prepare_launcher_update', available);
    assert.deepEqual(reports, [{ phase: 'checking', channel: 'stable' }]);
    assert.equal(updater.phase, 'idle');
  });

  test('a reply dropped for a changed channel checks the new channel at the next tick', async () => {
    const { shell, updater, world, reports, last } = setup();
    world.time = 10;
    updater.tick();
    await settle();
    world.channel = 'beta';
    await shell.answer('prepare_launcher_update', { available: false, channel: 'stable' });
    assert.equal(reports.length, 1, 'the dropped reply reports nothing');
    world.time = 5010;
    updater.tick();
    await settle();
    assert.deepEqual(last(), { phase: 'checking', channel: 'beta' });
    await shell.answer('prepare_launcher_update', { available: false, channel: 'beta' });
    assert.deepEqual(last(), { phase: 'current' });
  });

  test('after a failed cancel the next check cancels first', async () => {
    const { shell, updater, reports, last } = setup();
    updater.invalidate();
    await shell.fail('cancel_launcher_update', 'busy');
    assert.deepEqual(last(), { phase: 'error', error: 'busy' });
    updater.tick();
    await settle();
    assert.deepEqual(shell.pending(), ['cancel_launcher_update']);
    await shell.answer('cancel_launcher_update', null);
    await shell.answer('prepare_launcher_update', { available: false });
    assert.deepEqual(shell.calls, ['cancel_launcher_update', 'cancel_launcher_update', 'prepare_launcher_update']);
    assert.deepEqual(last(), { phase: 'current' });
    assert.equal(reports.length, 3);
    // The cancel went through: later checks do not repeat it.
    updater.tick({ force: true });
    await settle();
    assert.deepEqual(shell.pending(), ['prepare_launcher_update']);
  });

  test('a cancel failing again inside the check is a checking error, retried in a minute', async () => {
    const { shell, updater, world, last } = setup();
    updater.invalidate();
    await shell.fail('cancel_launcher_update', 'busy');
    updater.tick();
    await shell.fail('cancel_launcher_update', 'still busy');
    assert.deepEqual(last(), { phase: 'error', stage: 'checking', error: 'still busy' });
    world.time = 59999;
    await updater.tick();
    assert.equal(shell.calls.length, 2);
  });

  test('invalidate joins the cancel in flight', async () => {
    const { shell, updater } = setup();
    updater.invalidate();
    updater.invalidate();
    await settle();
    assert.deepEqual(shell.pending(), ['cancel_launcher_update']);
  });
});

describe('updater overlap and close', () => {
  test('overlapping ticks start one prepare and one install', async () => {
    const { shell, updater } = setup();
    updater.tick();
    updater.tick();
    updater.tick({ force: true });
    await settle();
    assert.deepEqual(shell.calls, ['prepare_launcher_update']);
    await shell.answer('prepare_launcher_update', available);
    updater.tick({ force: true });
    updater.tick();
    await settle();
    assert.deepEqual(shell.calls, ['prepare_launcher_update', 'install_launcher_update']);
  });

  test('prepare runs at most once per window', async () => {
    const { shell, updater, world } = setup();
    updater.tick();
    await shell.answer('prepare_launcher_update', { available: false });
    for (const time of [5000, 10000, 899999]) {
      world.time = time;
      await updater.tick();
    }
    assert.equal(shell.calls.length, 1);
  });

  test('nothing is reported after close', async () => {
    const { shell, updater, reports } = setup();
    updater.tick();
    await settle();
    updater.close();
    await shell.fail('prepare_launcher_update', 'x');
    await updater.tick({ force: true });
    updater.invalidate();
    await settle();
    assert.equal(reports.length, 1);
    assert.deepEqual(shell.pending(), []);
  });

  test('closing during an install reports nothing', async () => {
    const { shell, updater, phases } = setup();
    updater.tick();
    await shell.answer('prepare_launcher_update', available);
    updater.close();
    await shell.fail('install_launcher_update', 'gone');
    assert.deepEqual(phases(), ['checking', 'installing']);
  });

  test('the channel defaults to stable', async () => {
    const reports = [];
    const updater = createLauncherUpdater({ invoke: () => new Promise(() => {}), onState: (r) => reports.push(r) });
    updater.tick();
    assert.deepEqual(reports, [{ phase: 'checking', channel: 'stable' }]);
  });
});

describe('error text', () => {
  // [name, error, stage, text]
  const rows = [
    ['quota in capitals', 'QUOTA EXCEEDED', 'checking', DISK],
    ['ENOSPC while installing', 'write failed: ENOSPC', 'installing', DISK],
    ['disk is full', 'Disk is full', undefined, DISK],
    ['Russian text stays', 'Не удалось завершить установку обновления: x', 'installing', 'Не удалось завершить установку обновления: x'],
    ['bad signature', 'bad signature', 'checking', VERIFY],
    ['checksum while installing', 'checksum mismatch', 'installing', VERIFY],
    ['English while checking', 'connection reset', 'checking', NETWORK],
    ['English while installing', 'access denied', 'installing', INSTALL],
    ['English without a stage', 'oops', undefined, NETWORK],
    ['an error object', new Error('hash mismatch'), 'checking', VERIFY],
    ['a value that is not text', 42, 'installing', INSTALL],
    ['null', null, 'checking', NETWORK],
  ];
  for (const [name, error, stage, text] of rows) {
    test(name, () => assert.equal(updateErrorMessage(error, stage), text));
  }
});

describe('progress payloads', () => {
  // [name, payload, parsed (null = ignored), button text]
  const rows = [
    [
      'unknown size',
      { downloaded: 10, total: null },
      { done: false, known: false, downloaded: 10, total: null, percent: null },
      'Скачиваем обновление…',
    ],
    ['zero total is unknown', { downloaded: 10, total: 0 }, { done: false, known: false, downloaded: 10, total: null, percent: null }, 'Скачиваем обновление…'],
    ['floored percent', { downloaded: 1999, total: 1000 * 2 }, { done: false, known: true, downloaded: 1999, total: 2000, percent: 99 }, 'Скачиваем обновление · 99%'],
    ['complete', { downloaded: 2000, total: 2000 }, { done: true, known: true, downloaded: 2000, total: 2000, percent: 100 }, 'Скачиваем обновление · 100%'],
    ['past the total', { downloaded: 2001, total: 2000 }, { done: true, known: true, downloaded: 2001, total: 2000, percent: 100 }, 'Скачиваем обновление · 100%'],
    ['negative', { downloaded: -1, total: 10 }, null],
    ['NaN', { downloaded: Number.NaN, total: 10 }, null],
    ['text', { downloaded: '5', total: 10 }, null],
    ['no payload', undefined, null],
  ];
  for (const [name, payload, parsed, text] of rows) {
    test(name, () => {
      assert.deepEqual(parseProgress(payload), parsed);
      if (parsed) assert.equal(progressButtonText(parsed), text);
    });
  }
});
