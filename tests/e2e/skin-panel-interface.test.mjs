// The skin panel on the built interface in Chromium against the stand-in,
// tried as a new user would: sign in through the form, open the panel from
// the account badge, choose files through the file dialog, save and reset.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { browser, hidden, textOf as text, useChromium, waitShown, waitText, withInterface } from './interface-support.mjs';
import { skinFixture } from '../../tools/local-server/skin-fixtures.mjs';

const SKIN = '/api/account/skin';
const SIZE_MESSAGE = 'Скин должен быть PNG размером 64×64 или 64×32';
const STANDARD = 'Стив · стандартный скин';
const NO_FILE = 'Файл не выбран';

useChromium();

const requestsOf = (standin, method, path = SKIN) => standin.requests(path).filter((r) => r.method === method);

// A fingerprint of a canvas's pixels and how many of them are painted.
const snapshot = (page, selector) =>
  page.evaluate((s) => {
    const canvas = document.querySelector(s);
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let hash = 2166136261;
    let painted = 0;
    for (let i = 0; i < data.length; i++) {
      hash = Math.imul(hash ^ data[i], 16777619) >>> 0;
      if (i % 4 === 3 && data[i] !== 0) painted++;
    }
    return { hash, painted };
  }, selector);

const changedFrom = (page, selector, before) =>
  waitFor(async () => (await snapshot(page, selector)).hash !== before.hash, 20000, `${selector} to change`);

async function signIn(page) {
  await waitShown(page, '#login');
  await page.fill('#loginForm [name="username"]', 'alex');
  await page.fill('#loginForm [name="password"]', 'correct horse battery');
  await page.click('#loginForm button[type="submit"]');
  await waitShown(page, '#accountBadge');
}

async function openPanel(page) {
  await page.click('#accountBadge');
  await waitShown(page, '#skinPanel');
}

// Through the file dialog, as a user picks a file.
async function choose(page, fixture, name = `${fixture}.png`) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#skinPickButton')]);
  await chooser.setFiles({ name, mimeType: 'image/png', buffer: skinFixture(fixture).png });
  await waitText(page, '#skinFileName', name);
}

const saveButton = '#skinForm button[type="submit"]';
const disabled = (page, selector) => page.evaluate((s) => document.querySelector(s).disabled, selector);

test('signed in: the badge opens a turning figure; a slim file previews, saves with its bytes; 64×32 saves as default; reset', (t) =>
  withInterface(t, { browser, world: 'remote' }, async ({ page, standin }) => {
    await signIn(page);
    await openPanel(page);
    assert.equal(await text(page, '#skinTitle'), 'Внешность');
    assert.equal(await text(page, '#skinPlayerName'), 'Alex_Stone');
    await waitFor(async () => (await snapshot(page, '#skinPreview')).painted > 2000, 20000, 'the figure');
    await changedFrom(page, '#skinPreview', await snapshot(page, '#skinPreview'));
    await waitFor(async () => (await snapshot(page, '#accountSkin')).painted > 0, 20000, 'the badge head');
    assert.equal(await hidden(page, '#accountSkin'), false);
    assert.equal(await text(page, '#skinModel'), 'Slim', "the world's own skin is slim");
    const own = await snapshot(page, '#accountSkin');

    // The preview changes the badge before anything is saved.
    await choose(page, 'slim');
    await changedFrom(page, '#accountSkin', own);
    assert.equal(await text(page, '#skinModel'), 'Slim');
    assert.equal(requestsOf(standin, 'PUT').length, 0);
    await page.click(saveButton);
    const slim = await waitFor(() => requestsOf(standin, 'PUT')[0], 20000, 'the upload');
    assert.deepEqual(slim.body, { hex: skinFixture('slim').png.toString('hex') });
    assert.equal(slim.headers['content-type'], 'application/octet-stream');
    assert.equal(slim.headers['x-skin-model'], 'slim');
    await waitText(page, '#skinFileName', NO_FILE);
    assert.equal(await disabled(page, saveButton), true);

    await choose(page, 'legacy');
    await waitText(page, '#skinModel', 'Classic');
    await page.click(saveButton);
    const legacy = await waitFor(() => requestsOf(standin, 'PUT')[1], 20000, 'the second upload');
    assert.deepEqual(legacy.body, { hex: skinFixture('legacy').png.toString('hex') });
    assert.equal(legacy.headers['x-skin-model'], 'default');
    await waitText(page, '#skinFileName', NO_FILE);
    await page.waitForFunction(() => !document.querySelector('#deleteSkin').disabled);

    await page.click('#deleteSkin');
    await waitFor(() => requestsOf(standin, 'DELETE').length === 1, 20000, 'the reset');
    await waitText(page, '#skinEmpty', STANDARD);
    assert.equal(await disabled(page, '#deleteSkin'), true);
    assert.equal(await text(page, '#skinModel'), 'Classic');
    assert.equal(await hidden(page, '#accountSkin'), false, 'the badge shows the standard head');
  }));

test('a 32×32 file shows the size message and is still sent; closing after a choice brings the own head back', (t) =>
  withInterface(t, { browser, world: 'remote', allowFailures: [/^400 PUT \/api\/account\/skin$/] }, async ({ page, standin }) => {
    await signIn(page);
    await openPanel(page);
    await waitText(page, '#skinModel', 'Slim');
    await waitFor(async () => (await snapshot(page, '#accountSkin')).painted > 0, 20000, 'the badge head');
    const own = await snapshot(page, '#accountSkin');

    await choose(page, 'small');
    await waitText(page, '#skinError', SIZE_MESSAGE);
    assert.equal(await disabled(page, saveButton), false);
    await page.click(saveButton);
    await waitFor(() => requestsOf(standin, 'PUT').length === 1, 20000, 'the upload');
    await waitText(page, '#skinError', 'Неподдерживаемый размер скина');

    await choose(page, 'classic');
    await changedFrom(page, '#accountSkin', own);
    await page.click('#closeSkin');
    await page.waitForFunction(() => document.querySelector('#skinPanel').classList.contains('hidden'));
    await waitFor(async () => (await snapshot(page, '#accountSkin')).hash === own.hash, 20000, 'the own head back');
    assert.equal(await text(page, '#skinFileName'), NO_FILE);
  }));

test('a skin record with an empty url and a digest shows the standard skin', (t) =>
  withInterface(t, { browser, world: 'remote' }, async ({ page, standin }) => {
    const record = { url: '', sha256: skinFixture('slim').sha256, model: 'slim' };
    await standin.control('fixture', { route: `GET ${SKIN}`, body: record, times: 5 });
    await signIn(page);
    await openPanel(page);
    await waitText(page, '#skinEmpty', STANDARD);
    assert.equal(await text(page, '#skinModel'), 'Classic');
    assert.equal(standin.requests('/api/account/skin.png').length, 0);
  }));

test('local world: a badge click does nothing and the head canvas stays hidden', (t) =>
  withInterface(t, { browser, world: 'local' }, async ({ page, standin }) => {
    await waitShown(page, '#accountBadge');
    await page.click('#accountBadge');
    await waitFor(() => standin.requests('/api/content').length > 0, 20000, 'the page loaded');
    assert.equal(await hidden(page, '#skinPanel'), true);
    assert.equal(await hidden(page, '#accountSkin'), true);
    assert.equal(standin.requests(SKIN).length, 0);
  }));
