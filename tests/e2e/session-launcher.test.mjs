// Microsoft sign-in in the real launcher: main's web view runs the built
// interface against the stand-in (remote world), a driver presses "Войти через
// Microsoft", and the system browser hand-over goes to a recording https
// handler in the test's own XDG folders.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { DEFAULT_SIGN_IN_URL } from '../../tools/local-server/routes/microsoft.mjs';
import { HARNESS_PAGES, builtInterface } from './interface-support.mjs';
import {
  driverReport as reportOf, fakeBrowser, keepingOnFailure, mainShown, prepare, screenshot, start,
} from './startup-support.mjs';
const FAILED = 'Не удалось войти через Microsoft. Попробуйте снова.';

function scenario(scripts = []) {
  return {
    world: 'remote',
    scripts,
    ui: { dir: builtInterface().dir, driver: path.join(HARNESS_PAGES, 'session-driver.mjs') },
  };
}

const driverReport = (proc) => reportOf(proc, 'session', 120000);

const requestLines = (proc) => proc.events().filter((e) => e.type === 'request').map((e) => `${e.method} ${e.path}`);

test('a sign-in address is handed to the system browser as sent, and the session follows', async () => {
  const setup = prepare(scenario());
  const browser = fakeBrowser(setup.dir);
  const proc = start(setup, browser.env);
  await keepingOnFailure(proc, async () => {
    const main = await mainShown(proc);
    const report = await driverReport(proc);
    assert.equal(report.error, undefined, report.error);
    assert.equal(report.screen, 'main');
    assert.equal(report.playerName, 'Alex_Stone');
    await waitFor(() => browser.runs().length > 0, 20000, 'the browser run');
    assert.deepEqual(browser.runs(), [`${DEFAULT_SIGN_IN_URL.replace('{attemptId}', 'standin-attempt-1')}\0`]);

    // The driver reports once the badge shows; the content may come later.
    const after = await waitFor(() => {
      const lines = requestLines(proc);
      const rest = lines.slice(lines.lastIndexOf('GET /api/auth/microsoft/result') + 1);
      return rest.includes('GET /api/content') && rest;
    }, 30000, 'the content request after the sign-in');
    const session = after.indexOf('GET /api/session');
    assert.ok(session >= 0, after.join(', '));
    assert.ok(after.indexOf('GET /api/profiles') > session, after.join(', '));
    assert.ok(after.indexOf('GET /api/content') > session, after.join(', '));
    await screenshot(main.id, 'session-microsoft-main.png');
  });
});

test('an https address on another host is refused by the shell: the page shows the general text', async () => {
  const untrusted = DEFAULT_SIGN_IN_URL.replace('login.microsoftonline.com', 'login.microsoftonline.com.example.net')
    .replace('{attemptId}', 'other');
  const setup = prepare(
    scenario([{ route: 'POST /api/auth/microsoft/start', body: { url: untrusted, attemptId: 'other' } }]),
  );
  const browser = fakeBrowser(setup.dir);
  const proc = start(setup, browser.env);
  await keepingOnFailure(proc, async () => {
    await mainShown(proc);
    const report = await driverReport(proc);
    assert.equal(report.error, undefined, report.error);
    assert.equal(report.loginError, FAILED);
    assert.equal(report.screen, 'login');
    assert.equal(report.buttonDisabled, false);
    assert.deepEqual(browser.runs(), []);
  });
});
