import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createSessionController } from '../../web/src/session-controller.js';
import { createUiState, profileSnapshot, snapshotApplies } from '../../web/src/ui-state.js';
import { parseHtml } from './fake-dom.mjs';

const PAGE =
  '<html><body><div id="login" class="hidden"><small id="loginError"></small></div><strong id="status"></strong>' +
  '<button id="play" class="hidden"></button><button id="repair"></button><button id="retryProfiles"></button></body></html>';

function setup() {
  const document = parseHtml(PAGE);
  const $ = (selector) => document.querySelector(selector);
  const state = createUiState();
  const calls = [];
  const session = createSessionController({
    $,
    state,
    load: async (options) => calls.push(['load', options, state.sessionGeneration]),
    loadContent: async (options) => calls.push(['loadContent', options, state.sessionGeneration]),
    renderDetail: (text) => calls.push(['detail', text]),
    onSessionEnd: () => calls.push(['sessionEnd']),
  });
  return { $, state, calls, session };
}

test('the local session: signed in, the next generation, fresh loads of builds and content', async () => {
  const { $, state, calls, session } = setup();
  state.profileSelectionPending = true;
  await session.bootstrap();
  assert.equal(state.authenticated, true);
  assert.equal(state.sessionGeneration, 1);
  assert.equal(state.profileSelectionPending, false);
  assert.deepEqual(calls, [
    ['load', { fresh: true }, 1],
    ['loadContent', { fresh: true }, 1],
  ]);
  assert.equal($('#play').classList.contains('hidden'), false);
});

test('showLogin ends the session: a new generation, cleared state, the sign-in screen with the message', async () => {
  const { $, state, calls, session } = setup();
  await session.bootstrap();
  state.profile = { id: 'a' };
  state.profileChoices = [state.profile];
  state.gameAccess = { allowed: true };
  const snapshot = profileSnapshot(state);
  calls.length = 0;
  session.showLogin('Сессия истекла — войдите заново');
  assert.equal(state.sessionGeneration, 2);
  assert.equal(snapshotApplies(state, snapshot), false, 'earlier loads no longer apply');
  assert.equal(state.authenticated, false);
  assert.equal(state.profile, undefined);
  assert.deepEqual(state.profileChoices, []);
  assert.equal(state.gameAccess, null);
  assert.equal($('#login').classList.contains('hidden'), false);
  assert.equal($('#loginError').textContent, 'Сессия истекла — войдите заново');
  assert.equal($('#status').textContent, 'Требуется вход');
  assert.equal($('#play').disabled, true);
  assert.equal($('#retryProfiles').classList.contains('hidden'), true);
  assert.deepEqual(calls, [['sessionEnd'], ['detail', 'Авторизуйтесь, чтобы загрузить сборку']]);
  assert.equal(session.handleAuthenticationError({ code: 'OTHER' }), false);
  assert.equal(session.handleAuthenticationError({ code: 'ACCOUNT_DISABLED', message: 'Отключён' }), true);
  assert.equal($('#loginError').textContent, 'Отключён');
});
