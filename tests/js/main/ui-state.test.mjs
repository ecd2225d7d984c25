import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  applyEvent,
  applyProfiles,
  beginLocalInstallation,
  beginSelectionChange,
  beginSettingsOpening,
  capabilities,
  confirmSelectionChange,
  createUiState,
  currentActivity,
  endLocalInstallation,
  errorLine,
  installationFailure,
  markGameStarting,
  profileSnapshot,
  resetSessionFlags,
  setInstallationStage,
  shownGameFailure,
  applyProfileFlags,
} from '../../../web/src/main/ui-state.js';

const build = (id, extra = {}) => ({ id, name: id, status: { ready: 1, total: 1 }, runtime: { installed: true, ready: true }, ...extra });

function signedIn(extra = {}) {
  const state = createUiState();
  state.authenticated = true;
  state.sessionGeneration = 1;
  state.profileChoices = [build('a'), build('b')];
  state.profile = state.profileChoices[0];
  return Object.assign(state, extra);
}

describe('applyEvent: operations', () => {
  const op = (type, operationId, extra = {}) => ({ type, profileId: 'a', ...(operationId ? { operationId } : {}), ...extra });

  // [name, tracked operation, event, accepted]
  const rows = [
    ['a start is always accepted', { id: 'A', phase: 'running' }, op('repair-start', 'B'), true],
    ['an event without id is accepted', { id: 'A', phase: 'running' }, op('repair-progress'), true],
    ['nothing tracked accepts any id', null, op('repair-complete', 'B'), true],
    ['running: the same id is accepted', { id: 'A', phase: 'running' }, op('repair-progress', 'A'), true],
    ['running: another id is dropped', { id: 'A', phase: 'running' }, op('repair-progress', 'B'), false],
    ['running: another id\'s completion is dropped', { id: 'A', phase: 'running' }, op('repair-complete', 'B'), false],
    ['complete: a late progress of that id is dropped', { id: 'A', phase: 'complete' }, op('repair-progress', 'A'), false],
    ['complete: a late error of that id is accepted', { id: 'A', phase: 'complete' }, op('repair-error', 'A'), true],
    ['complete: progress of another id is accepted', { id: 'A', phase: 'complete' }, op('runtime-progress', 'B'), true],
  ];
  for (const [name, tracked, event, accepted] of rows) {
    test(name, () => {
      const state = signedIn();
      currentActivity(state).operation = tracked;
      assert.equal(applyEvent(state, event).accepted, accepted);
    });
  }

  test('a start tracks the operation and renews the version; a complete settles it', () => {
    const state = signedIn();
    const before = currentActivity(state).version;
    assert.deepEqual(applyEvent(state, op('runtime-start', 'B')), { accepted: true, installationPhase: 'start' });
    assert.notEqual(currentActivity(state).version, before);
    assert.deepEqual(currentActivity(state).operation, { id: 'B', phase: 'running' });
    assert.equal(state.operationRunning, true);
    const progress = currentActivity(state).version;
    applyEvent(state, op('runtime-progress', 'B'));
    assert.equal(currentActivity(state).version, progress, 'progress keeps the version');
    assert.deepEqual(applyEvent(state, op('runtime-error', 'B', { message: 'нет места' })), {
      accepted: true,
      installationPhase: 'error',
      refreshProfiles: true,
    });
    assert.equal(state.operationRunning, false);
    assert.equal(state.lastInstallationResult.message, 'нет места');
  });

  test('only exact operation types go to the operation applier', () => {
    for (const type of ['repair-started', 'xrepair-start', 'runtime-progress-extra', 'clean-install-done']) {
      const state = signedIn();
      const verdict = applyEvent(state, op(type, 'A'));
      assert.equal(verdict.installationPhase, undefined, type);
      assert.equal(state.operationRunning, false, type);
    }
  });

  test('an event for another build changes nothing; one without profileId always applies', () => {
    for (const type of ['repair-start', 'game-start', 'game-exit', 'game-launch-progress']) {
      const state = signedIn();
      const version = currentActivity(state).version;
      const snapshot = JSON.stringify(state);
      assert.deepEqual(applyEvent(state, { type, profileId: 'b', operationId: 'X', message: 'm' }), { accepted: false }, type);
      assert.equal(JSON.stringify(state), snapshot, type);
      assert.equal(currentActivity(state).version, version, type);
    }
    const state = signedIn();
    assert.equal(applyEvent(state, { type: 'game-start' }).accepted, true);
    assert.equal(state.gameRunning, true);
  });

  test('own finishes settle through the local-installation record; foreign ones ask for a reload', () => {
    const state = signedIn();
    const record = beginLocalInstallation(state);
    setInstallationStage(record, 'repair');
    applyEvent(state, op('repair-start', 'R'));
    assert.deepEqual([...record.operationIds], ['R']);
    assert.equal(applyEvent(state, op('repair-complete', 'R')).refreshProfiles, undefined, 'own');
    assert.equal(state.operationRunning, true, 'the steps still run');

    setInstallationStage(record, 'runtime');
    applyEvent(state, op('runtime-start', 'T'));
    endLocalInstallation(state, record);
    assert.equal(state.localInstallation, record, 'kept while an id waits');
    assert.equal(applyEvent(state, op('runtime-complete', 'T')).refreshProfiles, undefined, 'own after the steps ended');
    assert.equal(state.localInstallation, null);
    assert.equal(applyEvent(state, op('repair-start', 'F')).accepted, true);
    assert.equal(applyEvent(state, op('repair-complete', 'F')).refreshProfiles, true, 'foreign');
  });
});

describe('applyEvent: game', () => {
  test('game-ready without a running game is refused', () => {
    const state = signedIn();
    assert.deepEqual(applyEvent(state, { type: 'game-ready', profileId: 'a' }), { accepted: false });
    assert.equal(state.gameReady, undefined);
  });

  // [code, shown as failure]
  for (const [code, failed] of [[0, false], [1, true], [undefined, true]]) {
    test(`game-exit with code ${code}`, () => {
      const state = signedIn();
      applyEvent(state, { type: 'game-start', profileId: 'a' });
      applyEvent(state, { type: 'game-ready', profileId: 'a' });
      assert.equal(state.gameReady, true);
      const event = { type: 'game-exit', profileId: 'a', ...(code === undefined ? {} : { code }) };
      assert.deepEqual(applyEvent(state, event), { accepted: true, refreshProfiles: true });
      assert.equal(state.gameRunning, false);
      assert.equal(Boolean(shownGameFailure(state)), failed);
    });
  }

  test('a recoverable result and a result without profileId are never shown', () => {
    for (const event of [
      { type: 'game-exit', profileId: 'a', code: 1, recoverable: true },
      { type: 'game-error', profileId: 'a', recoverable: true },
      { type: 'game-exit', code: 1 },
    ]) {
      const state = signedIn();
      applyEvent(state, event);
      assert.equal(shownGameFailure(state), undefined, JSON.stringify(event));
    }
  });

  test('a game-start event names the mod count; a local start the preparation stage', () => {
    const state = signedIn();
    state.profile.modCount = 143;
    applyEvent(state, { type: 'game-start' });
    assert.equal(state.launchStage, 'Forge загружает 143 модов');
    const plain = signedIn();
    applyEvent(plain, { type: 'game-start' });
    assert.equal(plain.launchStage, 'Forge загружает моды');
    const local = signedIn();
    markGameStarting(local, { now: 5 });
    assert.equal(local.launchStage, 'Подготавливаем запуск');
    assert.equal(local.gameStartedAt, 5);
    applyEvent(local, { type: 'game-launch-progress', message: 'Загружаем миры' });
    assert.equal(local.launchStage, 'Загружаем миры');
  });
});

describe('game start time', () => {
  // [value, expected gameStartedAt]
  const rows = [
    ['', null],
    [undefined, null],
    ['garbage', null],
    [42, null],
    ['2026-01-02T03:04:05.000Z', Date.parse('2026-01-02T03:04:05.000Z')],
  ];
  for (const [value, expected] of rows) {
    test(`gameStartedAt ${JSON.stringify(value)}`, () => {
      const state = signedIn();
      applyProfileFlags(state, { gameRunning: true, ...(value === undefined ? {} : { gameStartedAt: value }) });
      assert.equal(state.gameStartedAt, expected);
      markGameStarting(state, { event: true, now: 1000 });
      assert.equal(state.gameStartedAt, expected ?? 1000, 'an unknown start takes the current time');
    });
  }
});

describe('snapshots and epochs', () => {
  const list = () => [build('a', { gameRunning: false }), build('b')];

  test('a list taken before a game-start applies its builds but keeps the game running', () => {
    const state = signedIn();
    const snapshot = profileSnapshot(state);
    applyEvent(state, { type: 'game-start', profileId: 'a' });
    assert.equal(applyProfiles(state, list(), 'b', snapshot), true);
    assert.equal(state.profile.id, 'b');
    assert.equal(state.gameRunning, true);
  });

  test('a list with an unchanged version copies the build flags', () => {
    const state = signedIn();
    const snapshot = profileSnapshot(state);
    applyProfiles(state, [build('a', { gameRunning: true, gameReady: true, operationRunning: true })], 'a', snapshot);
    assert.equal(state.gameRunning, true);
    assert.equal(state.operationRunning, true);
    assert.equal(currentActivity(state).operation, null);
  });

  test('a list taken during an unconfirmed selection is dropped; one taken after confirmation applies', () => {
    const state = signedIn();
    const epoch = beginSelectionChange(state);
    const early = profileSnapshot(state);
    confirmSelectionChange(state, epoch);
    const late = profileSnapshot(state);
    assert.equal(applyProfiles(state, list(), 'b', early), false);
    assert.equal(state.profile.id, 'a');
    assert.equal(applyProfiles(state, list(), 'b', late), true);
    assert.equal(state.profile.id, 'b');
  });

  test('a selection change voids earlier snapshots; an empty list selects nothing', () => {
    const state = signedIn();
    const snapshot = profileSnapshot(state);
    beginSelectionChange(state);
    assert.equal(applyProfiles(state, list(), 'a', snapshot), false);
    resetSessionFlags(state);
    assert.equal(applyProfiles(state, [], 'a', profileSnapshot(state)), true);
    assert.equal(state.profile, undefined);
  });

  test('a new generation voids snapshots, opening tokens and the tracked operation', () => {
    const state = signedIn();
    const snapshot = profileSnapshot(state);
    beginSettingsOpening(state);
    currentActivity(state).operation = { id: 'A', phase: 'running' };
    assert.equal(capabilities(state).updateBusy, true, 'the opening counts');
    state.sessionGeneration += 1;
    resetSessionFlags(state);
    assert.equal(applyProfiles(state, list(), 'b', snapshot), false);
    assert.equal(capabilities(state).updateBusy, false);
    const opening = beginSettingsOpening(state);
    state.sessionGeneration += 1;
    assert.equal(state.settingsOpening, opening);
    assert.equal(capabilities(state).updateBusy, false, 'an opening of an old generation does not count');
    assert.equal(currentActivity(state).operation, null);
  });
});

describe('capabilities', () => {
  // [name, changes, expected subset]
  const rows = [
    ['signed in and idle', {}, { play: true, repair: true, selectProfile: true, settings: true, updateBusy: false }],
    ['not signed in', { authenticated: false }, { play: false, repair: false, selectProfile: false, settings: true }],
    ['access refused', { gameAccess: { allowed: false } }, { play: false, repair: true }],
    ['a listed build busy', { profileChoices: [build('a'), build('b', { operationRunning: true })] }, { selectProfile: false, play: true, updateBusy: true }],
    ['updater installing', { launcherUpdater: { installing: true } }, { settings: false, play: false, repair: false }],
    ['a build with a status error', { profile: build('a', { status: { error: 'сломана' } }) }, { play: false, repair: false }],
    ['selection pending', { profileSelectionPending: true }, { play: false, selectProfile: false, settings: false, updateBusy: true }],
    ['game running', { gameRunning: true }, { play: false, repair: false, selectProfile: false, updateBusy: true }],
  ];
  for (const [name, changes, expected] of rows) {
    test(name, () => {
      const got = capabilities(signedIn(changes));
      for (const [key, value] of Object.entries(expected)) assert.equal(got[key], value, key);
    });
  }

  test('active local steps block the picker', () => {
    const state = signedIn();
    beginLocalInstallation(state);
    state.operationRunning = false;
    assert.equal(capabilities(state).selectProfile, false);
  });
});

describe('failure choice', () => {
  test('an installation failure hides a game failure', () => {
    const state = signedIn();
    state.lastGameResult = { type: 'game-error', profileId: 'a' };
    assert.ok(shownGameFailure(state));
    state.lastInstallationResult = { type: 'repair-error', profileId: 'a', message: 'x' };
    assert.ok(installationFailure(state));
    assert.equal(shownGameFailure(state), undefined);
  });

  test('results of other builds are never shown', () => {
    const state = signedIn();
    state.lastGameResult = { type: 'game-error', profileId: 'b' };
    state.lastInstallationResult = { type: 'repair-error', profileId: 'b' };
    assert.equal(shownGameFailure(state), undefined);
    assert.equal(installationFailure(state), undefined);
  });
});

test('errorLine', () => {
  const rows = [
    [{ message: 'Нет сети', stage: 'client', operationId: 'op-7' }, 'Нет сети · Загрузка Minecraft · Номер отчёта: op-7'],
    [{ message: 'Нет сети', stage: 'unknown', operationId: 'op-7' }, 'Нет сети · Номер отчёта: op-7'],
    [{ message: 'Нет сети' }, 'Нет сети'],
    [{ stage: 'java' }, 'Подготовка Java'],
    [{ message: '', stage: 'toString' }, ''],
  ];
  for (const [error, line] of rows) assert.equal(errorLine(error), line, JSON.stringify(error));
});
