// The real launcher reacting to what the stand-in server does once start-up is
// over: game markers on its standard output, and native commands from its page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import {
  activeWindow, cleanup, control, fakeBrowser, mainShown, prepare, readyPort, requests, shellCalls, start, startupLog,
  windowStates,
} from './startup-support.mjs';

const HIDDEN = '_NET_WM_STATE_HIDDEN';

test('game markers: the start marker minimises main, the exit marker restores and activates it', async () => {
  const proc = start(prepare());
  try {
    const port = await readyPort(proc);
    const main = await mainShown(proc);
    assert.ok(!(await windowStates(main.id)).includes(HIDDEN));

    await control(port, 'stdout', { line: 'MYRELBROOK_GAME_START' });
    await waitFor(async () => (await windowStates(main.id)).includes(HIDDEN), 20000, 'main minimised');
    await waitFor(async () => (await activeWindow()) !== Number(main.id), 20000, 'main no longer active');

    await control(port, 'stdout', { line: 'MYRELBROOK_GAME_EXIT' });
    await waitFor(async () => !(await windowStates(main.id)).includes(HIDDEN), 20000, 'main restored');
    await waitFor(async () => (await activeWindow()) === Number(main.id), 20000, 'main active');

    // The markers are ordinary output lines as well.
    const log = startupLog(proc.dir);
    assert.match(log, /^MYRELBROOK_GAME_START$/m);
    assert.match(log, /^MYRELBROOK_GAME_EXIT$/m);
    assert.ok(!proc.out.stderr.includes('Cannot update launcher window'), proc.out.stderr);
  } finally {
    await cleanup(proc);
  }
});

const SIGN_IN = 'https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize' +
  '?client_id=00000000-0000-0000-0000-000000000000&response_type=code' +
  '&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcallback&scope=XboxLive.signin%20offline_access&state=a%2Bb';

test('commands from the page: the ACL refuses use_installed_ui; only a trusted sign-in URL is opened', async () => {
  const untrusted = SIGN_IN.replace('login.microsoftonline.com', 'login.microsoftonline.com.example.net');
  const tabbed = SIGN_IN.replace('/authorize', '/auth\torize');
  const calls = [
    { command: 'use_installed_ui' },
    { command: 'open_microsoft_login', args: { url: untrusted } },
    { command: 'open_microsoft_login', args: { url: tabbed } },
    { command: 'open_microsoft_login', args: { url: SIGN_IN } },
  ];
  const setup = prepare({ page: { shellCalls: calls } });
  const browser = fakeBrowser(setup.dir);
  const proc = start(setup, browser.env);
  try {
    const answers = await waitFor(() => {
      if (proc.child.exitCode !== null) throw new Error(`launcher exited early: ${proc.out.stderr}`);
      const seen = shellCalls(proc);
      return seen.length === calls.length && seen;
    }, 60000, 'the page\'s calls answered');
    const refused = (error) => ({ ok: false, errorType: 'string', error });
    const pick = ({ ok, errorType, error, value }) => (ok ? { ok, value } : { ok, errorType, error });
    assert.deepEqual(answers.map(pick), [
      refused('Command use_installed_ui not allowed by ACL'),
      refused('untrusted Microsoft login URL'),
      refused('untrusted Microsoft login URL'),
      { ok: true, value: null },
    ]);
    assert.deepEqual(answers.map((a) => a.command), calls.map((c) => c.command));
    assert.equal(requests(proc, '/api/ui/use-installed').length, 0);

    // The refused URLs came first, so the one run recorded is the sign-in URL's, byte for byte.
    await waitFor(() => browser.runs().length > 0, 20000, 'the browser run');
    assert.deepEqual(browser.runs(), [`${SIGN_IN}\0`]);
  } finally {
    await cleanup(proc);
  }
});
