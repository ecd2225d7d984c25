import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeDocument, FakeEvent, loadHtml } from '../fake-dom.mjs';
import { createSkinPanel, skinImageAddress } from '../../../web/src/skins/skin-panel.js';
import { LocalApiError } from '../../../web/src/frame/local-api.js';

const PAGE = new URL('../../../web/index.html', import.meta.url);
const SHA = 'ab'.repeat(32);
const OWN = Object.freeze({ url: '/api/account/skin.png', sha256: SHA, model: 'slim' });

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

// Records what the panel asks of the renderer; texture loads stay pending
// until the test settles them.
function fakeRenderer() {
  const renderer = {
    calls: [],
    loads: [],
    model: 'default',
    active: false,
    load(url, model) {
      const load = { url, model, ...deferred() };
      renderer.loads.push(load);
      renderer.calls.push(['load', url, model]);
      return load.promise;
    },
    loadDefault() {
      renderer.calls.push(['loadDefault']);
    },
    drawHead(canvas) {
      renderer.calls.push(['drawHead', canvas.id]);
    },
    setActive(on) {
      renderer.active = Boolean(on);
      renderer.calls.push(['setActive', Boolean(on)]);
    },
    clear() {
      renderer.calls.push(['clear']);
    },
  };
  return renderer;
}

// Requests stay pending until the test answers them.
function fakeRequest() {
  const sent = [];
  const request = (url, init = {}) => {
    const entry = { url, init, method: init.method ?? 'GET', ...deferred() };
    sent.push(entry);
    init.signal?.addEventListener('abort', () => entry.reject(new LocalApiError('aborted', { code: 'LOCAL_CONNECTION_FAILED' })));
    return entry.promise;
  };
  return { sent, request };
}

function fakeFile(name, bytes = new Uint8Array([137, 80, 78, 71])) {
  return { name, arrayBuffer: async () => bytes.buffer.slice(0) };
}

function fakeUrls() {
  let next = 0;
  const urls = {
    live: new Set(),
    createObjectURL() {
      const url = `blob:skin-${++next}`;
      urls.live.add(url);
      return url;
    },
    revokeObjectURL(url) {
      urls.live.delete(url);
    },
  };
  return urls;
}

function setup({ remoteMode = true, authenticated = true } = {}) {
  const document = loadHtml(PAGE);
  document.hidden = false;
  // Any fake event target serves as the window.
  const window = new FakeDocument();
  const $ = (selector) => document.querySelector(selector);
  // The fake DOM knows no form fields: give the file input and the select theirs.
  const input = $('#skinFile');
  input.files = [];
  input.clicks = 0;
  Object.defineProperty(input, 'value', {
    get: () => (input.files.length ? input.files[0].name : ''),
    set: (v) => {
      if (v === '') input.files = [];
    },
  });
  input.click = () => input.clicks++;
  const select = $('select[name="model"]');
  let model = 'default';
  Object.defineProperty(select, 'value', { get: () => model, set: (v) => (model = String(v)) });

  const state = { remoteMode, authenticated, sessionGeneration: 1 };
  const renderer = fakeRenderer();
  const { sent, request } = fakeRequest();
  const urls = fakeUrls();
  const authErrors = [];
  const panel = createSkinPanel({
    skinRenderer: renderer,
    $,
    state,
    request,
    document,
    window,
    URL: urls,
    onAuthenticationError: (error) => authErrors.push(error),
  });
  const el = (id) => document.getElementById(id);
  const save = $('#skinForm').querySelector('button[type="submit"]');
  const choose = (file) => {
    input.files = file ? [file] : [];
    input.dispatchEvent(new FakeEvent('change'));
  };
  const submit = () => $('#skinForm').dispatchEvent(new FakeEvent('submit'));
  const hidden = (id) => el(id).classList.contains('hidden');
  return { document, window, state, renderer, sent, urls, authErrors, panel, el, save, select, input, choose, submit, hidden };
}

async function openWith(t, reply) {
  t.el('accountBadge').click();
  assert.equal(t.sent.at(-1).url, '/api/account/skin');
  t.sent.at(-1).resolve(reply);
  await flush();
}

test('the skin image address carries the encoded digest', () => {
  assert.equal(skinImageAddress({ sha256: 'a b' }), '/api/account/skin.png?v=a%20b');
  assert.equal(skinImageAddress(OWN), `/api/account/skin.png?v=${SHA}`);
});

test('at creation the save button is disabled and nothing is requested', () => {
  const t = setup();
  assert.equal(t.save.disabled, true);
  assert.equal(t.sent.length, 0);
});

test('opening the badge shows the panel, animates the figure and renders the own skin', async () => {
  const t = setup();
  t.el('skinError').textContent = 'old';
  await openWith(t, OWN);
  assert.equal(t.hidden('skinPanel'), false);
  assert.equal(t.el('skinError').textContent, '');
  assert.equal(t.renderer.active, true);
  assert.deepEqual(t.renderer.loads.map((l) => [l.url, l.model]), [[`/api/account/skin.png?v=${SHA}`, 'slim']]);
  assert.equal(t.el('skinModel').textContent, 'Slim');
  assert.equal(t.select.value, 'slim');
  assert.equal(t.hidden('accountSkin'), false);
  assert.equal(t.hidden('skinEmpty'), true);
  assert.equal(t.el('accountBadge').classList.contains('has-skin'), true);
  assert.equal(t.el('deleteSkin').disabled, false);
  t.renderer.loads[0].resolve(true);
  await flush();
  assert.deepEqual(t.renderer.calls.at(-1), ['drawHead', 'accountSkin']);
});

test('a badge click does nothing outside accounts mode or when signed out', async () => {
  for (const options of [{ remoteMode: false }, { authenticated: false }]) {
    const t = setup(options);
    t.el('accountBadge').click();
    await flush();
    assert.equal(t.sent.length, 0, JSON.stringify(options));
    assert.equal(t.hidden('skinPanel'), true);
  }
});

test('the standard skin: records without a url, null, and the head only in accounts mode', async () => {
  const cases = [
    { reply: null, remoteMode: true, headHidden: false, deleteDisabled: true },
    { reply: { url: '', sha256: SHA, model: 'slim' }, remoteMode: true, headHidden: false, deleteDisabled: false },
    { reply: { sha256: SHA }, remoteMode: true, headHidden: false, deleteDisabled: false },
  ];
  for (const { reply, remoteMode, headHidden, deleteDisabled } of cases) {
    const t = setup({ remoteMode });
    await openWith(t, reply);
    const label = JSON.stringify(reply);
    assert.equal(t.renderer.loads.length, 0, label);
    assert.deepEqual(t.renderer.calls.filter((c) => c[0] !== 'setActive').slice(-2), [['loadDefault'], ['drawHead', 'accountSkin']], label);
    assert.equal(t.el('skinEmpty').textContent, 'Стив · стандартный скин', label);
    assert.equal(t.hidden('skinEmpty'), false, label);
    assert.equal(t.el('skinModel').textContent, 'Classic', label);
    assert.equal(t.hidden('accountSkin'), headHidden, label);
    assert.equal(t.el('accountBadge').classList.contains('has-skin'), !headHidden, label);
    assert.equal(t.el('deleteSkin').disabled, deleteDisabled, label);
  }
  // Local mode: the renderer holds the default texture, the head stays hidden.
  const local = setup({ remoteMode: false });
  local.panel.renderSkin();
  assert.deepEqual(local.renderer.calls.slice(-2), [['loadDefault'], ['drawHead', 'accountSkin']]);
  assert.equal(local.hidden('accountSkin'), true);
  assert.equal(local.el('accountBadge').classList.contains('has-skin'), false);
});

test('read failures: authentication errors go to the session, others to the error line', async () => {
  const cases = [
    { error: new LocalApiError('Требуется вход', { code: 'AUTH_REQUIRED', status: 401 }), toSession: true },
    { error: new LocalApiError('Аккаунт отключён', { code: 'ACCOUNT_DISABLED', status: 403 }), toSession: true },
    { error: new LocalApiError('Сервер недоступен', { code: 'UPSTREAM', status: 502 }), toSession: false },
  ];
  for (const { error, toSession } of cases) {
    const t = setup();
    t.el('accountBadge').click();
    t.sent[0].reject(error);
    await flush();
    assert.deepEqual(t.authErrors, toSession ? [error] : []);
    assert.equal(t.el('skinError').textContent, toSession ? '' : error.message);
  }
});

test('refreshSkin passes its failure on and skips outside accounts mode', async () => {
  const t = setup();
  const failure = new LocalApiError('нет связи', { code: 'LOCAL_CONNECTION_FAILED' });
  const refresh = t.panel.refreshSkin();
  t.sent[0].reject(failure);
  await assert.rejects(refresh, (error) => error === failure);
  const local = setup({ remoteMode: false });
  await local.panel.refreshSkin();
  assert.equal(local.sent.length, 0);
});

test('a skin read is dropped when the panel closes, a newer read starts, or a mutation starts', async () => {
  const interruptions = {
    close: (t) => t.el('closeSkin').click(),
    'newer read': (t) => {
      t.panel.refreshSkin();
      t.sent.at(-1).resolve(null);
    },
    reset: (t) => t.el('deleteSkin').click(),
  };
  for (const [name, interrupt] of Object.entries(interruptions)) {
    const t = setup();
    await openWith(t, { ...OWN, model: 'default' });
    t.panel.refreshSkin();
    const stale = t.sent.at(-1);
    interrupt(t);
    await flush();
    const loadsBefore = t.renderer.loads.length;
    stale.resolve({ url: '/x', sha256: 'cd'.repeat(32), model: 'slim' });
    await flush();
    assert.equal(t.renderer.loads.length, loadsBefore, name);
    assert.notEqual(t.el('skinModel').textContent, 'Slim', name);
  }
});

test('closing the panel stops the figure, forgets the chosen file and brings the own skin back', async () => {
  const t = setup();
  await openWith(t, OWN);
  t.renderer.loads[0].resolve(true);
  t.choose(fakeFile('mine.png'));
  assert.equal(t.save.disabled, false);
  const preview = t.renderer.loads.at(-1);
  assert.equal(preview.model, 'auto');
  assert.equal(t.urls.live.has(preview.url), true);
  t.el('closeSkin').click();
  assert.equal(t.hidden('skinPanel'), true);
  assert.equal(t.renderer.active, false);
  assert.equal(t.input.files.length, 0);
  assert.equal(t.el('skinFileName').textContent, 'Файл не выбран');
  assert.equal(t.save.disabled, true);
  assert.equal(t.urls.live.size, 0, 'the preview URL is revoked');
  assert.equal(t.renderer.loads.at(-1).url, `/api/account/skin.png?v=${SHA}`);
  // The preview finishing late paints nothing.
  const calls = t.renderer.calls.length;
  preview.resolve(true);
  await flush();
  assert.equal(t.renderer.calls.length, calls);
});

test('a chosen file: its name as text, slim detection, and the badge head before saving', async () => {
  const t = setup();
  await openWith(t, null);
  t.choose(fakeFile('<b>x</b>'));
  assert.equal(t.el('skinFileName').textContent, '<b>x</b>');
  assert.equal(t.el('skinFileName').children.length, 0);
  assert.equal(t.hidden('skinEmpty'), true);
  t.renderer.model = 'slim';
  t.renderer.loads.at(-1).resolve(true);
  await flush();
  assert.equal(t.select.value, 'slim');
  assert.equal(t.el('skinModel').textContent, 'Slim');
  assert.deepEqual(t.renderer.calls.at(-1), ['drawHead', 'accountSkin']);
  assert.equal(t.hidden('accountSkin'), false);
  assert.equal(t.el('accountBadge').classList.contains('has-skin'), true);
  // No file any more: the account's skin again, and the save button disabled.
  t.choose(null);
  assert.equal(t.el('skinFileName').textContent, 'Файл не выбран');
  assert.equal(t.save.disabled, true);
  assert.equal(t.urls.live.size, 0);
});

test('texture errors reach the error line only from the latest render or preview', async () => {
  const t = setup();
  await openWith(t, null);
  t.choose(fakeFile('small.png'));
  const first = t.renderer.loads.at(-1);
  t.choose(fakeFile('other.png'));
  const second = t.renderer.loads.at(-1);
  assert.equal(t.urls.live.size, 1, 'the first preview URL is revoked');
  first.reject(new Error('Не удалось загрузить скин'));
  await flush();
  assert.equal(t.el('skinError').textContent, '');
  second.reject(new Error('Скин должен быть PNG размером 64×64 или 64×32'));
  await flush();
  assert.equal(t.el('skinError').textContent, 'Скин должен быть PNG размером 64×64 или 64×32');
  assert.equal(t.save.disabled, false, 'a file of the wrong size can still be submitted');
});

test('an upload sends the raw bytes with the model and takes the reply as the new skin', async () => {
  const t = setup();
  await openWith(t, null);
  const bytes = new Uint8Array([137, 80, 78, 71, 1, 2, 3]);
  t.choose(fakeFile('slim.png', bytes));
  t.renderer.model = 'slim';
  t.renderer.loads.at(-1).resolve(true);
  await flush();
  t.submit();
  assert.equal(t.save.disabled, true);
  assert.equal(t.el('deleteSkin').disabled, true);
  await flush();
  const put = t.sent.at(-1);
  assert.equal(put.method, 'PUT');
  assert.equal(put.url, '/api/account/skin');
  assert.deepEqual(new Uint8Array(put.init.body), bytes);
  assert.deepEqual(put.init.headers, { 'content-type': 'application/octet-stream', 'x-skin-model': 'slim' });
  assert.ok(put.init.signal);
  put.resolve({ ...OWN, sha256: 'ef'.repeat(32) });
  await flush();
  assert.equal(t.input.files.length, 0);
  assert.equal(t.el('skinFileName').textContent, 'Файл не выбран');
  assert.equal(t.renderer.loads.at(-1).url, `/api/account/skin.png?v=${'ef'.repeat(32)}`);
  assert.equal(t.save.disabled, true);
  assert.equal(t.el('deleteSkin').disabled, false);
  assert.equal(t.urls.live.size, 0);
});

test('an upload does not start without a file, during a mutation, or signed out', async () => {
  const t = setup();
  await openWith(t, OWN);
  t.submit();
  await flush();
  assert.equal(t.sent.length, 1, 'no file');
  t.choose(fakeFile('a.png'));
  t.el('deleteSkin').click();
  t.submit();
  await flush();
  assert.deepEqual(t.sent.map((s) => s.method), ['GET', 'DELETE'], 'a reset runs');
  const out = setup();
  await openWith(out, OWN);
  out.choose(fakeFile('a.png'));
  out.state.authenticated = false;
  out.submit();
  await flush();
  assert.equal(out.sent.length, 1, 'signed out');
});

test('a file chosen during the upload keeps its preview', async () => {
  const t = setup();
  await openWith(t, null);
  t.choose(fakeFile('one.png'));
  t.submit();
  await flush();
  const put = t.sent.at(-1);
  const next = fakeFile('two.png');
  t.choose(next);
  const loads = t.renderer.loads.length;
  put.resolve(OWN);
  await flush();
  assert.equal(t.input.files[0], next);
  assert.equal(t.el('skinFileName').textContent, 'two.png');
  assert.equal(t.renderer.loads.length, loads);
  assert.equal(t.save.disabled, false);
});

test('upload and reset failures: authentication to the session, others to the error line, buttons back', async () => {
  for (const action of ['upload', 'reset']) {
    for (const [error, toSession] of [
      [new LocalApiError('Требуется вход', { code: 'AUTH_REQUIRED', status: 401 }), true],
      [new LocalApiError('Неподдерживаемый размер скина', { code: 'INVALID_SKIN', status: 400 }), false],
    ]) {
      const t = setup();
      await openWith(t, OWN);
      t.choose(fakeFile('a.png'));
      if (action === 'upload') t.submit();
      else t.el('deleteSkin').click();
      await flush();
      t.sent.at(-1).reject(error);
      await flush();
      const label = `${action} ${error.code}`;
      assert.deepEqual(t.authErrors, toSession ? [error] : [], label);
      assert.equal(t.el('skinError').textContent, toSession ? '' : error.message, label);
      assert.equal(t.save.disabled, false, label);
      assert.equal(t.el('deleteSkin').disabled, false, label);
    }
  }
});

test('a reset sends DELETE, shows the standard skin and disables the reset button', async () => {
  const t = setup();
  await openWith(t, OWN);
  t.el('deleteSkin').click();
  const del = t.sent.at(-1);
  assert.equal(del.method, 'DELETE');
  assert.equal(del.url, '/api/account/skin');
  assert.equal(del.init.body, undefined);
  assert.equal(del.init.cache, 'no-store', 'a read held on the server must not hold the reset back');
  del.resolve({});
  await flush();
  assert.deepEqual(t.renderer.calls.at(-1), ['drawHead', 'accountSkin']);
  assert.ok(t.renderer.calls.some((c) => c[0] === 'loadDefault'));
  assert.equal(t.el('deleteSkin').disabled, true);
  assert.equal(t.el('skinEmpty').textContent, 'Стив · стандартный скин');
});

test('only the latest mutation gives the buttons back', async () => {
  const t = setup();
  await openWith(t, OWN);
  t.choose(fakeFile('a.png'));
  t.submit();
  await flush();
  const upload = t.sent.at(-1);
  // The session ends and a new one starts an upload of its own.
  t.panel.resetSkin();
  t.state.sessionGeneration = 2;
  await openWith(t, OWN);
  t.choose(fakeFile('b.png'));
  t.submit();
  await flush();
  const second = t.sent.at(-1);
  assert.equal(second.method, 'PUT');
  upload.resolve(OWN);
  await flush();
  assert.equal(t.save.disabled, true, 'the older upload does not enable the buttons');
  assert.equal(t.el('deleteSkin').disabled, true);
  second.resolve(OWN);
  await flush();
  assert.equal(t.el('deleteSkin').disabled, false);
});

test('signing out during an upload aborts it and nothing of it reaches the screen', async () => {
  const t = setup();
  await openWith(t, OWN);
  t.choose(fakeFile('a.png'));
  t.submit();
  await flush();
  const put = t.sent.at(-1);
  t.state.authenticated = false;
  t.panel.resetSkin();
  t.panel.setSkinPanelOpen(false);
  assert.equal(put.init.signal.aborted, true);
  await flush();
  assert.equal(t.el('skinError').textContent, '');
  assert.deepEqual(t.authErrors, []);
  assert.equal(t.el('skinFileName').textContent, 'Файл не выбран');
  assert.equal(t.save.disabled, true);
  assert.equal(t.el('deleteSkin').disabled, true);
  assert.equal(t.hidden('skinPanel'), true);
  assert.equal(t.renderer.calls.filter((c) => c[0] === 'loadDefault').length > 0, true);
});

test('a reset of the session drops a skin read released afterwards', async () => {
  const t = setup();
  t.el('accountBadge').click();
  const read = t.sent[0];
  t.panel.resetSkin();
  read.resolve(OWN);
  await flush();
  assert.equal(t.renderer.loads.length, 0);
  assert.equal(t.el('skinModel').textContent, 'Classic');
  assert.equal(t.el('skinError').textContent, '');
});

test('the figure runs only while the panel is shown and the page visible', async () => {
  const t = setup();
  await openWith(t, OWN);
  assert.equal(t.renderer.active, true);
  t.document.hidden = true;
  t.document.dispatchEvent(new FakeEvent('visibilitychange'));
  assert.equal(t.renderer.active, false);
  t.document.hidden = false;
  t.window.dispatchEvent(new FakeEvent('pageshow'));
  assert.equal(t.renderer.active, true);
  t.window.dispatchEvent(new FakeEvent('pagehide', { persisted: true }));
  assert.equal(t.renderer.active, false);
  t.panel.setSkinPanelOpen(false);
  t.document.dispatchEvent(new FakeEvent('visibilitychange'));
  assert.equal(t.renderer.active, false);
});

test('the pick button opens the file dialog; the model tag follows showSkinModel', () => {
  const t = setup();
  t.el('skinPickButton').click();
  assert.equal(t.input.clicks, 1);
  for (const [model, text] of [['slim', 'Slim'], ['default', 'Classic'], [undefined, 'Classic']]) {
    t.panel.showSkinModel(model);
    assert.equal(t.el('skinModel').textContent, text);
  }
});

test('closing: only the panel owning the renderer stops and clears it; bindings go', async () => {
  const t = setup();
  t.choose(fakeFile('a.png'));
  assert.equal(t.urls.live.size, 1);
  t.panel.close();
  assert.equal(t.urls.live.size, 0);
  assert.deepEqual(t.renderer.calls.slice(-2), [['setActive', false], ['clear']]);
  t.el('accountBadge').click();
  assert.equal(t.sent.length, 0);

  // Two panels over one renderer: the older one's close leaves it alone.
  const document = loadHtml(PAGE);
  const $ = (selector) => document.querySelector(selector);
  const renderer = fakeRenderer();
  const common = { skinRenderer: renderer, $, state: { remoteMode: true }, document, window: new FakeDocument(), request: fakeRequest().request, URL: fakeUrls() };
  const older = createSkinPanel(common);
  const newer = createSkinPanel(common);
  older.close();
  assert.deepEqual(renderer.calls, []);
  newer.close();
  assert.deepEqual(renderer.calls, [['setActive', false], ['clear']]);
  // A second close is harmless.
  newer.close();
  assert.equal(renderer.calls.length, 2);
});
