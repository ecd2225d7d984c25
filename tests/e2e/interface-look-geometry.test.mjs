// The look of the real page in Chromium against the stand-in, in the states a
// user meets, at the design size and the lower height bands: checked by
// geometry (what holds, what overlaps, what is in sight), not by pixels.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  artifactPath, browser, mainReady, openSettings, pausedClock, useChromium, waitShown, waitText, withInterface,
} from './interface-support.mjs';
import { emitShellEvent } from './fake-shell.mjs';

useChromium();

const HEIGHTS = [780, 700, 600];
const WIDTH = 1180;
const SLACK = 0.5;

const PREPARE = 'prepare_launcher_update';
const CANCEL = 'cancel_launcher_update';

// Faults at start, each leading to one button of the actions column.
const fault = (route, body = {}) => ({ route, status: 500, body: { error: 'Данные повреждены', ...body }, times: 1000 });
const MAIN_STATES = [
  { name: 'ready to play', button: '#play', ready: mainReady },
  { name: 'build list failing', button: '#retryProfiles', scripts: [fault('GET /api/profiles')] },
  { name: 'session failing', button: '#retrySession', scripts: [fault('GET /api/session')] },
  {
    name: 'session unreadable',
    button: '#recoverLocalData',
    label: 'Войти заново',
    scripts: [fault('GET /api/session', { code: 'SESSION_CORRUPT' })],
  },
  {
    name: 'settings unreadable',
    button: '#recoverLocalData',
    label: 'Восстановить настройки',
    scripts: [fault('GET /api/session', { code: 'SOMETHING_ELSE', recovery: 'settings' })],
  },
];

// Two drawn frames; not under Playwright's paused clock, which holds animation frames too.
const frame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

// Everything the main screen's checks need, in one look at the page.
function measureMain() {
  const box = (e) => {
    const r = e.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
  };
  const shown = (e) => e.getClientRects().length > 0;
  const buttons = [...document.querySelectorAll('.actions > button')].filter(shown).map((button) => {
    const style = getComputedStyle(button);
    const range = document.createRange();
    range.selectNodeContents(button);
    const edge = (side) => Number.parseFloat(style[`padding${side}`]) + Number.parseFloat(style[`border${side}Width`]);
    return {
      id: button.id,
      text: button.textContent,
      scrollWidth: button.scrollWidth,
      clientWidth: button.clientWidth,
      box: box(button),
      label: box(range),
      inner: { left: button.getBoundingClientRect().left + edge('Left'), right: button.getBoundingClientRect().right - edge('Right') },
    };
  });
  const hint = document.getElementById('localRecoveryHint');
  return {
    buttons,
    autoConnect: box(document.querySelector('.auto-connect')),
    panel: box(document.querySelector('.launch-panel')),
    title: box(document.querySelector('.hero h1')),
    hint: shown(hint) ? box(hint) : null,
    hero: box(document.getElementById('launcherHero')),
    content: box(document.querySelector('.content-grid')),
    viewport: innerHeight,
  };
}

const intersects = (a, b) => a.left < b.right - SLACK && b.left < a.right - SLACK && a.top < b.bottom - SLACK && b.top < a.bottom - SLACK;

function checkMain(state, m) {
  const problems = [];
  const expect = (ok, what) => {
    if (!ok) problems.push(what);
  };
  expect(m.buttons.length === 1 && `#${m.buttons[0].id}` === state.button, `action ${m.buttons.map((b) => b.id)} ≠ ${state.button}`);
  for (const b of m.buttons) {
    if (state.label) expect(b.text === state.label, `label "${b.text}"`);
    expect(b.scrollWidth <= b.clientWidth, `${b.id} scrollWidth ${b.scrollWidth} > clientWidth ${b.clientWidth}`);
    expect(
      b.label.left >= b.inner.left - SLACK && b.label.right <= b.inner.right + SLACK,
      `${b.id} label ${b.label.left}..${b.label.right} outside its padding ${b.inner.left}..${b.inner.right}`,
    );
    expect(b.box.left >= m.autoConnect.right - SLACK, `${b.id} runs into "Зайти в игру"`);
    expect(b.box.right <= m.panel.right + SLACK, `${b.id} leaves the launch panel`);
  }
  if (state.button === '#recoverLocalData') {
    expect(m.hint !== null, 'recovery hint shown');
    if (m.hint) {
      expect(!intersects(m.hint, m.title), `hint ${JSON.stringify(m.hint)} over the title ${JSON.stringify(m.title)}`);
      expect(m.hint.top >= m.title.bottom - SLACK, 'hint below the title');
      expect(m.hint.bottom <= m.panel.top + SLACK, `hint ends ${m.hint.bottom - m.panel.top}px into the launch panel`);
    }
  }
  expect(m.content.bottom <= m.viewport + SLACK, `content ends ${m.content.bottom - m.viewport}px below the window`);
  return problems;
}

test('actions column, recovery hint and server list cue in every state and height band', async (t) => {
  for (const state of MAIN_STATES) {
    await t.test(state.name, (t) =>
      withInterface(
        t,
        {
          browser,
          shell: true,
          world: 'local',
          scenario: state.scripts ? { scripts: state.scripts } : {},
          allowFailures: state.scripts ? [/^500 /] : [],
          ready: state.ready ?? ((page) => waitShown(page, state.button)),
        },
        async ({ page }) => {
          const problems = [];
          for (const height of HEIGHTS) {
            await page.setViewportSize({ width: WIDTH, height });
            await frame(page);
            const m = await page.evaluate(measureMain);
            problems.push(...checkMain(state, m).map((p) => `${height}: ${p}`));
            if (height === 600 && state.button === '#recoverLocalData') {
              await page.screenshot({ path: artifactPath(`look-recovery-${state.label === 'Войти заново' ? 'session' : 'settings'}-1180x600.png`) });
            }
          }
          assert.deepEqual(problems, []);
        },
      ),
    );
  }
});

test('the server list shows that it scrolls, at each edge it is cut, and not when all fits', (t) =>
  withInterface(t, { browser, shell: true, world: 'local', ready: mainReady }, async ({ page }) => {
    await page.waitForFunction(() => document.querySelectorAll('#servers .server-row').length >= 3);
    const problems = [];
    const list = () => page.evaluate(() => {
      const e = document.getElementById('servers');
      return {
        overflows: e.scrollHeight > e.clientHeight + 1,
        classes: [...e.classList].filter((c) => c.startsWith('cut-')).sort().join(' '),
        mask: getComputedStyle(e).maskImage,
      };
    });
    const scrollTo = (where) =>
      page.evaluate((w) => {
        const e = document.getElementById('servers');
        e.scrollTop = w === 'end' ? e.scrollHeight : w === 'middle' ? (e.scrollHeight - e.clientHeight) / 2 : 0;
      }, where);
    for (const height of HEIGHTS) {
      await page.setViewportSize({ width: WIDTH, height });
      for (const [where, expected] of [
        ['start', 'cut-bottom'],
        ['middle', 'cut-bottom cut-top'],
        ['end', 'cut-top'],
      ]) {
        await scrollTo(where);
        await frame(page);
        const seen = await list();
        if (!seen.overflows) {
          problems.push(`${height}: three servers fit, nothing to check`);
          break;
        }
        if (seen.classes !== expected) problems.push(`${height} at ${where}: "${seen.classes}" ≠ "${expected}"`);
        if (seen.mask === 'none') problems.push(`${height} at ${where}: no fade`);
      }
      await scrollTo('start');
      if (height === 780) {
        await frame(page);
        const seen = await list();
        if (seen.classes !== 'cut-bottom') problems.push(`back at the start: "${seen.classes}"`);
        await page.screenshot({ path: artifactPath('look-servers-cue-1180x780.png') });
      }
    }
    // One server left: everything fits and no edge fades.
    await page.setViewportSize({ width: WIDTH, height: 780 });
    await page.evaluate(() => {
      const e = document.getElementById('servers');
      e.replaceChildren(e.firstElementChild);
    });
    await frame(page);
    const alone = await list();
    assert.equal(alone.overflows, false);
    assert.equal(alone.classes, '');
    assert.equal(alone.mask, 'none');
    assert.deepEqual(problems, []);
  }));

// The general tab's visible box and where the update button and error line are.
function measureUpdate() {
  const tab = document.getElementById('settingsGeneral');
  const top = tab.getBoundingClientRect().top + tab.clientTop;
  const box = (id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width };
  };
  const panel = document.querySelector('.launcher-updates');
  const style = getComputedStyle(panel);
  const inner = panel.getBoundingClientRect().width - ['Left', 'Right'].reduce(
    (sum, side) => sum + Number.parseFloat(style[`padding${side}`]) + Number.parseFloat(style[`border${side}Width`]),
    0,
  );
  return {
    visible: { top, bottom: top + tab.clientHeight },
    viewport: innerHeight,
    button: box('updateLauncher'),
    error: box('launcherUpdateError'),
    errorText: document.getElementById('launcherUpdateError').textContent,
    panelInner: inner,
    versions: getComputedStyle(document.querySelector('.launcher-update-versions')).display,
  };
}

const UPDATE_CASES = [
  ...HEIGHTS.map((height) => ({ height, settingsOpen: true })),
  // Failed before the screen opened: at the design size both are in sight from the start.
  { height: 780, settingsOpen: false },
];

test('after a failed update check the error line and the button are in sight in every height band', async (t) => {
  for (const { height, settingsOpen } of UPDATE_CASES) {
    await t.test(`1180 × ${height}, ${settingsOpen ? 'settings open' : 'settings opened afterwards'}`, (t) =>
      withInterface(
        t,
        {
          browser,
          shell: { replies: { [PREPARE]: { error: 'connection refused' }, [CANCEL]: { value: null } } },
          prepare: pausedClock,
          ready: mainReady,
        },
        async ({ page }) => {
          await page.setViewportSize({ width: WIDTH, height });
          const fail = async () => {
            await page.clock.runFor(1500);
            await waitText(page, '#launcherUpdateError', 'Не удалось загрузить обновление. Проверьте соединение и повторите попытку.');
          };
          if (!settingsOpen) await fail();
          await openSettings(page);
          if (settingsOpen) {
            // Before any check the version lines stay hidden and the button takes the whole row.
            const before = await page.evaluate(measureUpdate);
            assert.equal(before.versions, 'none');
            assert.ok(Math.abs(before.button.width - before.panelInner) < 1, `button ${before.button.width} of ${before.panelInner}`);
            // The first automatic check fails while the tab shows its top.
            assert.equal(await page.$eval('#settingsGeneral', (e) => e.scrollTop), 0);
            await fail();
          }
          const m = await page.evaluate(measureUpdate);
          for (const what of ['button', 'error']) {
            const b = m[what];
            assert.ok(
              b.top >= m.visible.top - SLACK && b.bottom <= m.visible.bottom + SLACK,
              `${what} ${b.top}..${b.bottom} outside ${m.visible.top}..${m.visible.bottom}`,
            );
            assert.ok(b.bottom <= m.viewport, `${what} below the window`);
          }
          // The button and its error share the whole row.
          assert.equal(m.versions, 'none');
          assert.ok(m.error.left >= m.button.right, 'error beside the button');
          assert.ok(Math.abs(m.error.right - m.button.left - m.panelInner) < 1, `row ${m.error.right - m.button.left} of ${m.panelInner}`);
          await page.screenshot({ path: artifactPath(`look-update-error-1180x${height}${settingsOpen ? '' : '-opened-after'}.png`) });
        },
      ),
    );
  }
});

test('in a plain browser the update panel draws no empty box', (t) =>
  withInterface(t, { browser, ready: mainReady }, async ({ page }) => {
    await openSettings(page);
    const seen = await page.evaluate(() => ({
      button: document.getElementById('updateLauncher').classList.contains('hidden'),
      panel: getComputedStyle(document.querySelector('.launcher-updates')).display,
      height: document.querySelector('.launcher-updates').getBoundingClientRect().height,
    }));
    assert.deepEqual(seen, { button: true, panel: 'none', height: 0 });
  }));

test('stylesheet values that a more specific rule used to hide', (t) =>
  withInterface(
    t,
    {
      browser,
      shell: { replies: { [PREPARE]: { pending: true }, [CANCEL]: { value: null } } },
      prepare: pausedClock,
      ready: mainReady,
    },
    async ({ page }) => {
      const failures = [];
      const check = (actual, expected, what) => {
        if (JSON.stringify(actual) !== JSON.stringify(expected)) failures.push(`${what}: ${JSON.stringify(actual)} ≠ ${JSON.stringify(expected)}`);
      };

      // The download panel at 860px: in the flow under the hero text, its icon inside it.
      await page.clock.runFor(1500);
      await waitText(page, '#updateLauncher', 'Проверяем…');
      await emitShellEvent(page, 'launcher-update-progress', { downloaded: 512, total: 2048, channel: 'stable' });
      await waitShown(page, '#launcherDownloadPanel');
      for (const width of [860, 1180]) {
        await page.setViewportSize({ width, height: 780 });
        const seen = await page.evaluate(() => {
          const box = (e) => e.getBoundingClientRect().toJSON();
          return {
            panel: box(document.getElementById('launcherDownloadPanel')),
            icon: box(document.querySelector('.launcher-download-icon')),
            pill: box(document.getElementById('runtimeLoader')),
          };
        });
        const inside =
          seen.icon.left >= seen.panel.left && seen.icon.right <= seen.panel.right &&
          seen.icon.top >= seen.panel.top && seen.icon.bottom <= seen.panel.bottom;
        check(inside, true, `download icon inside its panel at ${width}px`);
        check(Math.round(seen.icon.left - seen.panel.left), 15, `icon 14px inside the panel's border at ${width}px`);
        check(intersects(seen.icon, seen.pill), false, `icon over the first pill at ${width}px`);
        if (width === 860) await page.screenshot({ path: artifactPath('look-download-panel-860x780.png') });
      }

      // The memory panel of the JVM tab.
      await page.setViewportSize({ width: 1180, height: 780 });
      await openSettings(page);
      await page.click('#settingsTabJvm');
      const memory = await page.evaluate(() => {
        const bar = getComputedStyle(document.querySelector('.java-memory-bar'));
        return { padding: bar.padding, small: getComputedStyle(document.getElementById('javaHint')).lineHeight };
      });
      check(memory, { padding: '12px 20px', small: '16px' }, 'memory panel');

      // The footer at 780px and below: cancel and save 42px high, side by side.
      for (const width of [780, 600]) {
        await page.setViewportSize({ width, height: 780 });
        const footer = await page.evaluate(() =>
          ['#cancelSettings', '.settings-footer [type="submit"]'].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()),
        );
        check(footer.map((b) => b.height), [42, 42], `footer button heights at ${width}px`);
        check(footer[0].top, footer[1].top, `footer buttons side by side at ${width}px`);
      }
      await page.setViewportSize({ width: 1180, height: 780 });
      const design = await page.evaluate(() =>
        ['#cancelSettings', '.settings-footer [type="submit"]'].map((s) => document.querySelector(s).getBoundingClientRect().height),
      );
      check(design, [52, 52], 'footer button heights at the design size');
      assert.deepEqual(failures, []);
    },
  ));

// Where the download panel sits against the hero text and the launch panel.
function measureDownloadPanel() {
  const box = (e) => e.getBoundingClientRect().toJSON();
  const panel = document.getElementById('launcherDownloadPanel');
  const hero = document.getElementById('launcherHero');
  const text = [...hero.children].filter((e) => e !== panel && e.getClientRects().length > 0);
  return {
    panel: box(panel),
    hero: box(hero),
    textBottom: Math.max(...text.map((e) => e.getBoundingClientRect().bottom)),
    launch: box(document.querySelector('.launch-panel')),
  };
}

test('the download panel in the narrow band sits 20px under the hero text, clear of the launch panel', (t) =>
  withInterface(
    t,
    {
      browser,
      shell: { replies: { [PREPARE]: { pending: true }, [CANCEL]: { value: null } } },
      prepare: pausedClock,
      ready: mainReady,
    },
    async ({ page }) => {
      await page.clock.runFor(1500);
      await waitText(page, '#updateLauncher', 'Проверяем…');
      await emitShellEvent(page, 'launcher-update-progress', { downloaded: 512, total: 2048, channel: 'stable' });
      await waitShown(page, '#launcherDownloadPanel');
      const problems = [];
      // [width, in the flow under the text (else in the hero's top right corner)]:
      // the band's edges and middle, the narrow layout below it, and the corner just above.
      const cases = [
        [860, true],
        [800, true],
        [781, true],
        [780, true],
        [861, false],
      ];
      for (const [width, inFlow] of cases) {
        await page.setViewportSize({ width, height: 780 });
        const m = await page.evaluate(measureDownloadPanel);
        const expect = (ok, what) => {
          if (!ok) problems.push(`${width}: ${what}`);
        };
        expect(!intersects(m.panel, m.launch), `panel ${m.panel.top}..${m.panel.bottom} over the launch panel from ${m.launch.top}`);
        expect(m.panel.bottom <= m.launch.top + SLACK, `panel ends ${m.panel.bottom - m.launch.top}px into the launch panel`);
        if (inFlow) {
          expect(Math.abs(m.panel.top - m.textBottom - 20) <= 1, `panel ${m.panel.top - m.textBottom}px under the hero text`);
          expect(Math.abs(m.panel.width - m.hero.width) <= 1, `panel ${m.panel.width}px wide in a hero of ${m.hero.width}px`);
        } else {
          expect(Math.abs(m.panel.top - m.hero.top - 44) <= 1, `panel ${m.panel.top - m.hero.top}px under the hero's top`);
          expect(Math.abs(m.panel.right - m.hero.right) <= 1, `panel right edge ${m.panel.right} ≠ hero's ${m.hero.right}`);
        }
        if (width === 800) await page.screenshot({ path: artifactPath('look-download-panel-800x780.png') });
      }
      assert.deepEqual(problems, []);
    },
  ));
