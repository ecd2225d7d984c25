import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  activityText,
  createMainScreenRenderer,
  formatBytes,
  formatSpeed,
  progressView,
  runtimePhaseLabel,
} from '../../../web/src/main/main-screen-renderer.js';
import { applyProfileFlags, createUiState } from '../../../web/src/main/ui-state.js';
import { FakeDocument } from '../fake-dom.mjs';

test('formatBytes', () => {
  const rows = [
    [5, '5 Б'],
    [1023, '1023 Б'],
    [1024, '1.0 КБ'],
    [1536, '1.5 КБ'],
    [10240, '10 КБ'],
    [3 * 1024 ** 4, '3072 ГБ'],
    [0.4, '0 Б'],
    [0, '0 Б'],
    [-1, '0 Б'],
    [NaN, '0 Б'],
    ['x', '0 Б'],
    [5 * 1024 ** 2 + 1, '5.0 МБ'],
  ];
  for (const [n, text] of rows) assert.equal(formatBytes(n), text, String(n));
});

test('formatSpeed', () => {
  assert.equal(formatSpeed(0), '');
  assert.equal(formatSpeed(NaN), '');
  assert.equal(formatSpeed(2048), '2.0 КБ/с');
});

test('runtime phase labels', () => {
  const rows = [
    [{ phase: 'client', bytesPerSecond: 0 }, 'Подготавливаем Minecraft'],
    [{ phase: 'client', bytesPerSecond: 10 }, 'Скачиваем Minecraft'],
    [{ phase: 'libraries' }, 'Подготавливаем библиотеки'],
    [{ phase: 'libraries', bytesPerSecond: 1 }, 'Скачиваем библиотеки'],
    [{ phase: 'assets', bytesPerSecond: 1 }, 'Скачиваем ресурсы Minecraft'],
    [{ phase: 'java' }, 'Подготавливаем Java'],
    [{ phase: 'java', message: 'Распаковываем Java 17' }, 'Распаковываем Java 17'],
    [{ phase: 'runtime' }, 'Подготавливаем Minecraft'],
    [{ phase: 'metadata' }, 'Получаем данные Minecraft'],
    [{ phase: 'indexing' }, 'Проверяем Minecraft runtime'],
    [{ phase: 'forge' }, 'Устанавливаем Forge'],
    [{ phase: 'checking' }, undefined],
    [{ phase: 'constructor' }, undefined],
  ];
  for (const [event, label] of rows) assert.equal(runtimePhaseLabel(event), label, JSON.stringify(event));
});

test('activityText by phase, then by type', () => {
  const rows = [
    [{ type: 'repair-progress', phase: 'checking' }, 'Проверяем локальные файлы'],
    [{ type: 'repair-progress', phase: 'downloading' }, 'Устанавливаем файлы сборки'],
    [{ type: 'repair-progress', phase: 'retrying' }, 'Повторяем скачивание'],
    [{ type: 'runtime-complete', phase: 'client' }, 'Подготавливаем Minecraft'],
    [{ type: 'repair-start' }, 'Проверяем сборку'],
    [{ type: 'runtime-error' }, 'Ошибка Minecraft runtime'],
    [{ type: 'clean-install-complete' }, 'Чистая установка подготовлена'],
    [{ type: 'game-exit' }, 'Minecraft завершён'],
    [{ type: 'audit-error' }, undefined],
  ];
  for (const [event, text] of rows) assert.equal(activityText(event), text, JSON.stringify(event));
});

describe('progress view', () => {
  // [name, event, expected subset]
  const rows = [
    ['checking with total 0 is full', { phase: 'checking', completed: 0, total: 0 }, { width: 100, status: 'Проверяем файлы · 0 из 0', detail: 'Проверено 0 из 0' }],
    ['checking half', { phase: 'checking', completed: 5, total: 10 }, { width: 50 }],
    ['checking 12 of 10 is held at 100', { phase: 'checking', completed: 12, total: 10 }, { width: 100 }],
    ['checking -1 of 10 is held at 0', { phase: 'checking', completed: -1, total: 10 }, { width: 0 }],
    ['checking "x" of 10 counts as 0', { phase: 'checking', completed: 'x', total: 10 }, { width: 0 }],
    ['downloading beyond its total is held at 100', { phase: 'downloading', path: 'a', bytes: 12, totalBytes: 10 }, { width: 100 }],
    ['a runtime count beyond its total is held at 100', { phase: 'assets', completed: 90, total: 80 }, { width: 100 }],
    ['cleaning with a path', { phase: 'cleaning', completed: 1, total: 4, path: 'mods' }, { width: 25, detail: 'mods', status: 'Очищаем сборку · 1 из 4' }],
    ['cleaning over its total is held at 100', { phase: 'cleaning', completed: 9, total: 3 }, { width: 100, detail: 'Подготавливаем чистую установку' }],
    ['cleaning with a text count is 0', { phase: 'cleaning', completed: 'x', total: 3 }, { width: 0 }],
    ['downloading with totalBytes 0 is empty', { phase: 'downloading', completed: 3, total: 10, path: 'a.jar', bytes: 5, totalBytes: 0 }, { width: 0 }],
    [
      'downloading reads its counts, bytes and rate',
      { phase: 'downloading', completed: 3, total: 10, path: 'mods/a.jar', bytes: 1536, totalBytes: 10240, bytesPerSecond: 2048 },
      { width: 15, status: 'Устанавливаем файлы · 3 из 10', transfer: { path: 'mods/a.jar · 1.5 КБ из 10 КБ', rate: '2.0 КБ/с' } },
    ],
    ['retrying', { phase: 'retrying', path: 'a.jar' }, { transfer: { path: 'Повторяем: a.jar', rate: '' } }],
    ['forge leaves the bar alone', { phase: 'forge', bytes: 1, totalBytes: 2 }, { status: 'Устанавливаем Forge', detail: 'Устанавливаем Forge', width: undefined }],
    [
      'a runtime path, then the byte parts',
      { phase: 'client', path: 'versions/client.jar', bytes: 512, totalBytes: 1024, fileBytes: 1, fileTotalBytes: 2048, bytesPerSecond: 0 },
      { status: 'Подготавливаем Minecraft', width: 50, transfer: { path: 'versions/client.jar · 512 Б из 1.0 КБ · 1 Б из 2.0 КБ', rate: '' } },
    ],
    ['a runtime count without bytes', { phase: 'assets', completed: 40, total: 80 }, { width: 50, transfer: { path: 'Подготавливаем ресурсы Minecraft · 40 из 80', rate: '' } }],
    ['a runtime label alone keeps the bar', { phase: 'metadata' }, { width: undefined, transfer: { path: 'Получаем данные Minecraft', rate: '' } }],
    ['file bytes when no total bytes', { phase: 'libraries', fileBytes: 3, fileTotalBytes: 4 }, { width: 75 }],
  ];
  for (const [name, event, expected] of rows) {
    test(name, () => {
      const view = progressView({ type: 'repair-progress', ...event });
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(view[key], value, key);
    });
  }
  test('a phase it does not know draws nothing', () => {
    assert.equal(progressView({ type: 'repair-progress', phase: 'audit' }).kind, 'none');
    assert.equal(progressView({ type: 'game-launch-progress', message: 'x' }).kind, 'game');
  });
});

function screen(stateChanges = {}) {
  const document = new FakeDocument();
  const nodes = {};
  for (const id of ['status', 'detail', 'progress', 'modCount', 'maintenance', 'gameFailureActions', 'play', 'repair', 'cleanInstall', 'gameProfile', 'settingsButton', 'eventText']) {
    nodes[id] = document.createElement(id === 'play' ? 'button' : 'div');
    nodes[id].id = id;
    document.documentElement.append(nodes[id]);
  }
  const state = Object.assign(createUiState(), { authenticated: true, sessionGeneration: 1 }, stateChanges);
  let now = 0;
  const renderer = createMainScreenRenderer({ state, $: (s) => document.querySelector(s), now: () => now });
  return { renderer, state, nodes, tick: (ms) => (now += ms) };
}

describe('renderStatus widths and texts', () => {
  const installed = { id: 'a', runtime: { installed: true, ready: true }, modCount: 3 };
  // [status, width, status text]
  const rows = [
    [{ ready: 5, total: 10 }, '50%', 'Готово 5 из 10'],
    [{ ready: 12, total: 10 }, '100%', 'Готово 12 из 10'],
    [{ ready: -1, total: 10 }, '0%', 'Готово -1 из 10'],
    [{ ready: 'x', total: 10 }, '0%', 'Готово x из 10'],
    [{ ready: 0, total: 0 }, '100%', 'Сборка готова'],
    [{ ready: 3 }, '100%', 'Готово 3 из undefined'],
  ];
  for (const [status, width, text] of rows) {
    test(JSON.stringify(status), () => {
      const { renderer, nodes } = screen({ profile: installed });
      renderer.renderStatus(status);
      assert.equal(nodes.progress.style.width, width);
      assert.equal(nodes.status.textContent, text);
      assert.equal(nodes.modCount.textContent, '3');
      assert.equal(nodes.play.textContent, 'Играть');
    });
  }

  test('a build whose runtime is not installed reads "Установить", even when ready', () => {
    const { renderer, nodes } = screen({ profile: { id: 'a', runtime: { installed: false, ready: true } } });
    renderer.renderStatus({ ready: 1, total: 1 });
    assert.equal(nodes.status.textContent, 'Сборка ещё не установлена');
    assert.equal(nodes.play.textContent, 'Установить');
    assert.equal(nodes.modCount.textContent, '—');
  });

  test('an installation failure replaces the status and hides a game failure', () => {
    const { renderer, nodes } = screen({
      profile: installed,
      lastGameResult: { type: 'game-error', profileId: 'a' },
      lastInstallationResult: { type: 'repair-error', profileId: 'a', message: 'Нет места', stage: 'downloading', operationId: 'op-1' },
    });
    renderer.renderStatus({ ready: 1, total: 1 });
    assert.equal(nodes.status.textContent, 'Ошибка подготовки');
    assert.equal(nodes.detail.textContent, 'Нет места · Загрузка файлов сборки · Номер отчёта: op-1');
    assert.equal(nodes.gameFailureActions.classList.contains('hidden'), true);
  });
});

describe('drawing', () => {
  test('the transfer detail makes its spans once and rewrites only changed texts', () => {
    const { renderer, nodes } = screen();
    renderer.renderTransferDetail('a.jar', '1 КБ/с');
    const [path, rate] = nodes.detail.children;
    assert.equal(nodes.detail.className, 'progress-detail');
    let writes = 0;
    const original = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(path), 'textContent');
    Object.defineProperty(path, 'textContent', {
      get: () => original.get.call(path),
      set: (v) => {
        writes += 1;
        original.set.call(path, v);
      },
    });
    renderer.renderTransferDetail('a.jar', '2 КБ/с');
    renderer.renderTransferDetail('a.jar', '3 КБ/с');
    assert.equal(writes, 0);
    assert.deepEqual(nodes.detail.children, [path, rate]);
    assert.equal(rate.textContent, '3 КБ/с');
    renderer.renderDetail('готово');
    assert.equal(nodes.detail.textContent, 'готово');
    renderer.renderTransferDetail('b.jar');
    assert.deepEqual(nodes.detail.children, [path, rate], 'the same spans come back');
    assert.equal(writes, 1);
    assert.equal(path.title, 'b.jar');
  });

  test('starting game: the stage with the elapsed seconds, 0 when the start is unknown', () => {
    const { renderer, state, nodes, tick } = screen({ profile: { id: 'a' } });
    applyProfileFlags(state, { gameRunning: true, gameStartedAt: 'garbage' });
    renderer.renderGameState();
    assert.equal(nodes.status.textContent, 'Запускаем Minecraft…');
    assert.equal(nodes.detail.textContent, 'Подготавливаем запуск · прошло 0 сек.');
    state.gameStartedAt = 0;
    tick(2500);
    renderer.renderGameState();
    assert.equal(nodes.detail.textContent, 'Подготавливаем запуск · прошло 2 сек.');
    state.gameReady = true;
    renderer.renderGameState();
    assert.equal(nodes.status.textContent, 'Minecraft запущен');
    assert.equal(nodes.detail.textContent, 'Игра работает');
  });

  test('access notice and controls', () => {
    const { renderer, nodes } = screen({
      profile: { id: 'a', runtime: { installed: true } },
      gameAccess: { allowed: false, message: 'Технические работы' },
    });
    renderer.renderAccess();
    assert.equal(nodes.maintenance.textContent, 'Технические работы');
    assert.equal(nodes.maintenance.classList.contains('hidden'), false);
    assert.equal(nodes.play.disabled, true);
    assert.equal(nodes.repair.disabled, false);
    const shown = screen({ profile: { id: 'a' }, gameAccess: { allowed: true, maintenance: { showInLauncher: true, message: 'Скоро' } } });
    shown.renderer.renderAccess();
    assert.equal(shown.nodes.maintenance.textContent, 'Скоро');
    const none = screen({ profile: { id: 'a' }, gameAccess: { allowed: true, maintenance: { showInLauncher: false, message: 'Скоро' } } });
    none.renderer.renderAccess();
    assert.equal(none.nodes.maintenance.classList.contains('hidden'), true);
  });

  test('game failure texts', () => {
    const rows = [
      [{ type: 'game-exit', profileId: 'a', code: 1 }, 'Minecraft завершился с ошибкой', 'Подробности доступны в журнале игры.'],
      [{ type: 'game-error', profileId: 'a', message: 'Нет Java' }, 'Ошибка запуска Minecraft', 'Нет Java'],
    ];
    for (const [result, status, detail] of rows) {
      const { renderer, nodes } = screen({ profile: { id: 'a' }, lastGameResult: result });
      assert.equal(renderer.renderGameFailure(), true);
      assert.equal(nodes.status.textContent, status);
      assert.equal(nodes.detail.textContent, detail);
      assert.equal(nodes.gameFailureActions.classList.contains('hidden'), false);
    }
  });

  test('a checking line without counts keeps none of an earlier line\'s counts', () => {
    // [what the later event lacks, its count fields]
    const rows = [
      ['both counts absent', {}],
      ['both counts null', { completed: null, total: null }],
      ['no done count, total null', { total: null }],
    ];
    for (const type of ['repair-progress', 'clean-install-progress']) {
      for (const [name, counts] of rows) {
        const { renderer, nodes } = screen();
        renderer.renderProgress({ type, phase: 'checking', completed: 3, total: 10 });
        assert.equal(nodes.detail.textContent, 'Проверено 3 из 10');
        renderer.renderProgress({ type, phase: 'checking', ...counts });
        assert.equal(nodes.status.textContent, 'Проверяем файлы', `${type}, ${name}`);
        assert.equal(nodes.detail.textContent, 'Дождитесь завершения проверки', `${type}, ${name}`);
      }
    }
  });

  test('a download without a known total shows what has arrived and the rate, no total', () => {
    // [total bytes field, detail path, rate]
    const rows = [
      [{}, 'mods/a.jar · 5 Б', '2.0 КБ/с'],
      [{ totalBytes: null }, 'mods/a.jar · 5 Б', '2.0 КБ/с'],
      [{ totalBytes: 10 }, 'mods/a.jar · 5 Б из 10 Б', '2.0 КБ/с'],
      [{ bytes: 0, totalBytes: 0 }, 'mods/a.jar · 0 Б из 0 Б', '2.0 КБ/с'],
    ];
    for (const [fields, path, rate] of rows) {
      const { renderer, nodes } = screen();
      renderer.renderProgress({
        type: 'repair-progress', phase: 'downloading', completed: 1, total: 2, path: 'mods/a.jar', bytes: 5, bytesPerSecond: 2048, ...fields,
      });
      const [subject, speed] = nodes.detail.children;
      assert.equal(subject.textContent, path, JSON.stringify(fields));
      assert.equal(speed.textContent, rate, JSON.stringify(fields));
    }
  });

  test('progress drawing writes the activity text and leaves the bar for forge', () => {
    const { renderer, nodes } = screen();
    nodes.progress.style.width = '40%';
    renderer.renderProgress({ type: 'runtime-progress', phase: 'forge' });
    assert.equal(nodes.progress.style.width, '40%');
    assert.equal(nodes.eventText.textContent, 'Устанавливаем Forge');
    assert.equal(nodes.detail.textContent, 'Устанавливаем Forge');
    renderer.renderProgress({ type: 'repair-progress', phase: 'downloading', completed: 3, total: 10, path: 'p', bytes: 1, totalBytes: 4 });
    assert.equal(nodes.status.textContent, 'Устанавливаем файлы · 3 из 10');
    assert.equal(nodes.progress.style.width, '25%');
  });
});

describe('events missing fields print no "undefined"', async () => {
  const { applyEvent, markGameStarting } = await import('../../../web/src/main/ui-state.js');
  const lines = (nodes) => [nodes.status.textContent, nodes.detail.textContent, nodes.detail.title ?? '', nodes.eventText.textContent];
  // [name, event, expected detail line (text of #detail) or null when not checked]
  const rows = [
    ['checking without counts', { phase: 'checking' }, 'Дождитесь завершения проверки'],
    ['checking with only the done count', { phase: 'checking', completed: 4 }, 'Проверено 4'],
    ['checking with only the total', { phase: 'checking', total: 9 }, 'Проверено 0 из 9'],
    ['cleaning without counts or path', { phase: 'cleaning' }, 'Подготавливаем чистую установку'],
    ['downloading without a path', { phase: 'downloading', completed: 1, total: 2, bytes: 1, totalBytes: 2 }, '1 Б из 2 Б'],
    ['downloading with nothing but the phase', { phase: 'downloading' }, '0 Б'],
    ['retrying without a path', { phase: 'retrying' }, 'Повторяем скачивание'],
    ['a runtime phase without path or counts', { phase: 'client' }, 'Подготавливаем Minecraft'],
    ['a runtime total without the done count', { phase: 'assets', total: 80 }, 'Подготавливаем ресурсы Minecraft · 0 из 80'],
    ['java without a message', { phase: 'java' }, 'Подготавливаем Java'],
    ['runtime with a message that is not text', { phase: 'runtime', message: { x: 1 } }, 'Подготавливаем Minecraft'],
  ];
  for (const [name, fields, detail] of rows) {
    test(name, () => {
      const { renderer, nodes } = screen();
      renderer.renderProgress({ type: 'runtime-progress', ...fields });
      for (const line of lines(nodes)) assert.doesNotMatch(line, /undefined|null|\[object/, line);
      if (detail !== null) assert.equal(nodes.detail.textContent, detail);
    });
  }

  test('a launch stage without a text message keeps the previous stage', () => {
    const { renderer, nodes, state, tick } = screen({ profile: { id: 'a', modCount: 3 } });
    markGameStarting(state, { event: true, now: 0 });
    applyEvent(state, { type: 'game-launch-progress', message: 'Загружаем миры' });
    for (const message of [undefined, null, 42, '', { text: 'x' }]) {
      const event = { type: 'game-launch-progress' };
      if (message !== undefined) event.message = message;
      assert.equal(applyEvent(state, event).accepted, true);
      assert.equal(state.launchStage, 'Загружаем миры', String(message));
    }
    tick(3000);
    renderer.renderProgress({ type: 'game-launch-progress' });
    assert.equal(nodes.detail.textContent, 'Загружаем миры · прошло 3 сек.');
  });

  test('complete events keep their texts', () => {
    assert.equal(activityText({ type: 'repair-complete' }), 'Файлы готовы');
    assert.equal(activityText({ type: 'runtime-complete' }), 'Minecraft runtime готов');
    assert.equal(activityText({ type: 'clean-install-complete' }), 'Чистая установка подготовлена');
  });
});
