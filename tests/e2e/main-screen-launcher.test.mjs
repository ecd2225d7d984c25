// Install and launch in the real launcher: main's web view runs the built
// page against the stand-in beside the copied binary; a driver module clicks
// as a person would and reports the status line.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from '../../tools/local-server/testing.mjs';
import { HARNESS_PAGES, builtInterface } from './interface-support.mjs';
import { keepingOnFailure, control, mainShown, prepare, readyPort, screenshot, start, windowStates } from './startup-support.mjs';

const FORGE = 'forge-1.20.1';
const HIDDEN = '_NET_WM_STATE_HIDDEN';

test('"Установить" installs with progress, "Играть" launches, and the game start minimises main', async () => {
  const proc = start(
    prepare({ ui: { dir: builtInterface().dir, driver: path.join(HARNESS_PAGES, 'main-screen-driver.mjs') } }),
  );
  await keepingOnFailure(proc, async () => {
    const port = await readyPort(proc);
    await control(port, 'fixture', { route: 'POST /api/profiles/:profileId/repair', hold: true });
    const main = await mainShown(proc);
    const reports = () => proc.events().filter((e) => e.type === 'page-report').map((e) => e.report);
    const failed = () => reports().find((r) => r.kind === 'driver-error');
    const reported = (predicate, what) =>
      waitFor(() => {
        if (failed()) throw new Error(failed().error);
        return reports().find(predicate);
      }, 90000, what);
    const steps = () =>
      proc
        .events()
        .filter((e) => e.type === 'request' && /^\/api\/profiles\/[^/]+\/(repair|runtime|launch|clean-install)$/.test(e.path))
        .map((e) => ({ step: e.path.split('/').at(-1), body: e.body }));

    await reported((r) => r.kind === 'clicked' && r.label === 'Установить', 'the install click');
    await waitFor(() => proc.events().some((e) => e.type === 'held'), 30000, 'the held repair');
    const op = { profileId: FORGE, operationId: 'op-launcher' };
    await control(port, 'emit', {
      events: [
        { type: 'repair-start', ...op },
        { type: 'repair-progress', ...op, phase: 'downloading', completed: 3, total: 10, path: 'mods/jei.jar', bytes: 1536, totalBytes: 10240, bytesPerSecond: 2048 },
      ],
    });
    await reported((r) => r.kind === 'status' && r.text === 'Устанавливаем файлы · 3 из 10', 'the progress text');
    await screenshot(main.id, 'main-screen-install-launcher.png');
    await control(port, 'emit', { events: [{ type: 'repair-complete', ...op }] });
    await control(port, 'release', {});

    await reported((r) => r.kind === 'clicked' && r.label === 'Играть', 'the play click');
    await waitFor(() => steps().some((s) => s.step === 'launch'), 30000, 'the launch');
    assert.deepEqual(
      steps().map((s) => s.step),
      ['repair', 'runtime', 'launch'],
    );
    assert.deepEqual(JSON.parse(steps().at(-1).body), { autoConnect: true });

    await control(port, 'emit', { events: [{ type: 'game-start', profileId: FORGE }] });
    await control(port, 'stdout', { line: 'MYRELBROOK_GAME_START' });
    await reported((r) => r.kind === 'status' && r.text === 'Запускаем Minecraft…', 'the starting text');
    await waitFor(async () => (await windowStates(main.id)).includes(HIDDEN), 20000, 'main minimised');
  });
});
