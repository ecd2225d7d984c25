// The look of every screen in Chromium: key computed styles over the window's
// size and the responsive bands, screenshots for review by eye, and server
// text that looks like markup shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { artifactPath, browser, harnessReady, useChromium, withInterface } from './interface-support.mjs';

useChromium();

const harness = (t, body, options = {}) =>
  withInterface(t, { browser, path: 'look', shell: true, ...options }, async (opened) => {
    await harnessReady(opened.page);
    await opened.page.evaluate(() => document.fonts.ready);
    return body(opened);
  });

// Shows the given screens and sets what later scripts would set; hides the rest.
function stage(page, { show = [], classes = {}, attributes = {}, text = {}, style = {} } = {}) {
  return page.evaluate(
    ({ show, classes, attributes, text, style }) => {
      for (const screen of document.querySelectorAll('body > section[role="dialog"]')) screen.classList.add('hidden');
      document.getElementById('launcherDownloadPanel').classList.add('hidden');
      document.getElementById('maintenance').classList.add('hidden');
      document.getElementById('launcherHero').classList.remove('has-launcher-download');
      document.getElementById('profileMenu').hidden = true;
      for (const id of show) document.getElementById(id).classList.remove('hidden');
      for (const [id, change] of Object.entries(classes)) {
        for (const name of change.add ?? []) document.getElementById(id).classList.add(name);
        for (const name of change.remove ?? []) document.getElementById(id).classList.remove(name);
      }
      for (const [id, pairs] of Object.entries(attributes)) {
        for (const [name, value] of Object.entries(pairs)) {
          if (value === null) document.getElementById(id).removeAttribute(name);
          else document.getElementById(id).setAttribute(name, value);
        }
      }
      for (const [id, value] of Object.entries(text)) document.getElementById(id).textContent = value;
      for (const [id, width] of Object.entries(style)) document.getElementById(id).style.width = width;
    },
    { show, classes, attributes, text, style },
  );
}

const px = (value) => value.split(' ').map((part) => Number.parseFloat(part));
const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 0.6, `${what}: ${actual} ≠ ${expected}`);
const within = (actual, low, high, what) =>
  assert.ok(actual >= low - 0.5 && actual <= high + 0.5, `${what}: ${actual} not in ${low}..${high}`);

const measureGrid = () => {
  const shell = getComputedStyle(document.getElementById('mainScreen'));
  return { rows: shell.gridTemplateRows, top: shell.paddingTop, screenTop: getComputedStyle(document.querySelector('.screen-shell')).paddingTop };
};

const BANDS = [
  // [viewport, fixed rows (header, launch), hero minimum, content bounds]
  [{ width: 1180, height: 780 }, [44, 110], 190, [228, 284]],
  [{ width: 1180, height: 700 }, [44, 96], 148, [200, 240]],
  [{ width: 1180, height: 600 }, [44, 90], 120, [180, 212]],
];

const LONG_BUILD = 'Очень длинное название сборки с модами, шейдерами и картой 1.20.1';

const CASES = [
  ...BANDS.map(([viewport, [header, launch], heroMin, [contentMin, contentMax]]) => ({
    name: `main grid at ${viewport.width} × ${viewport.height}`,
    viewport,
    measure: measureGrid,
    check: ({ rows, top, screenTop }) => {
      const [h, hero, l, content] = px(rows);
      near(h, header, 'header row');
      near(l, launch, 'launch row');
      assert.ok(hero >= heroMin - 0.5, `hero row ${hero} < ${heroMin}`);
      within(content, contentMin, contentMax, 'content row');
      assert.equal(top, '34px', 'main screen top padding in the desktop window');
      assert.equal(screenTop, '34px', 'settings top padding in the desktop window');
    },
  })),
  {
    name: 'one scrolling column at 780 × 780 keeps the desktop padding',
    viewport: { width: 780, height: 780 },
    measure: measureGrid,
    check: ({ top, screenTop }) => {
      assert.equal(top, '34px');
      assert.equal(screenTop, '34px');
    },
  },
  ...[780, 600].map((height) => ({
    name: `settings fields at 1180 × ${height}`,
    viewport: { width: 1180, height },
    stage: {
      show: ['settings'],
      classes: { localPlayerName: { remove: ['hidden'] }, settingsDescription: { remove: ['settings-loading'] } },
    },
    measure: () => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      return {
        heights: [...document.querySelectorAll('#settingsGeneral input:not([type="checkbox"]), #settingsGeneral select')]
          .filter((e) => e.getClientRects().length > 0)
          .map((e) => e.getBoundingClientRect().height),
        description: getComputedStyle(document.getElementById('settingsDescription')).display,
        server: box('#gameServerSetting'),
        name: box('#localPlayerName input'),
      };
    },
    check: ({ heights, description, server, name }) => {
      assert.equal(heights.length, 4);
      for (const h of heights) near(h, 42, 'input height');
      if (height === 600) {
        assert.equal(description, 'none');
        near(name.top, server.top, 'player name beside the server');
        assert.ok(name.left > server.right, 'player name right of the server');
      } else {
        assert.equal(description, 'block');
        assert.ok(name.top > server.top, 'player name below');
      }
    },
  })),
  {
    name: 'a loading description stays at 1180 × 600',
    viewport: { width: 1180, height: 600 },
    stage: { show: ['settings'], classes: { settingsDescription: { add: ['settings-loading'] } } },
    measure: () => getComputedStyle(document.getElementById('settingsDescription')).display,
    check: (display) => assert.equal(display, 'block'),
  },
  {
    name: 'picker menu in a 300px window and long build names',
    viewport: { width: 300, height: 600 },
    stage: { attributes: { profileMenu: { hidden: null }, profileTrigger: { 'aria-expanded': 'true' } }, text: { profileLabel: LONG_BUILD } },
    measure: () => {
      const menu = document.getElementById('profileMenu');
      const option = document.createElement('div');
      option.className = 'profile-option';
      option.setAttribute('aria-selected', 'true');
      const label = document.createElement('span');
      label.className = 'profile-option-label';
      label.textContent = document.getElementById('profileLabel').textContent;
      option.append(label);
      menu.replaceChildren(option);
      const cut = (e) => ({
        overflowing: e.scrollWidth > e.clientWidth,
        ellipsis: getComputedStyle(e).textOverflow,
        lines: Math.round(e.getBoundingClientRect().height / Number.parseFloat(getComputedStyle(e).lineHeight)),
      });
      return { width: menu.getBoundingClientRect().width, trigger: cut(document.getElementById('profileLabel')), option: cut(label) };
    },
    check: ({ width, trigger, option }) => {
      near(width, 268, 'menu width');
      for (const [what, cut] of [['trigger', trigger], ['option', option]]) {
        assert.deepEqual(cut, { overflowing: true, ellipsis: 'ellipsis', lines: 1 }, what);
      }
    },
  },
  ...[
    [780, 1],
    [781, 2],
  ].map(([width, columns]) => ({
    name: `${columns} content column(s) at ${width}px`,
    viewport: { width, height: 780 },
    measure: () => getComputedStyle(document.querySelector('.content-grid')).gridTemplateColumns,
    check: (value) => assert.equal(px(value).length, columns),
  })),
  ...[900, 860].map((width) => ({
    name: `download panel at ${width}px`,
    viewport: { width, height: 780 },
    stage: {
      show: ['launcherDownloadPanel'],
      classes: { launcherHero: { add: ['has-launcher-download'] } },
      style: { launcherDownloadFill: '40%' },
    },
    measure: () => {
      const box = (e) => e.getBoundingClientRect();
      const hero = document.getElementById('launcherHero');
      return {
        hero: box(hero),
        title: box(hero.querySelector('h1')),
        description: box(hero.querySelector('.hero-description')),
        panel: box(document.getElementById('launcherDownloadPanel')),
      };
    },
    check: ({ hero, title, description, panel }) => {
      if (width === 900) {
        for (const [what, box] of [['title', title], ['description', description]]) {
          assert.ok(box.right <= hero.right - 304 + 0.5, `${what} ends ${hero.right - box.right}px from the right`);
        }
        near(panel.width, 280, 'panel width');
      } else {
        assert.ok(panel.top >= description.bottom, 'panel under the text');
        near(panel.width, hero.width, 'panel across the hero');
        near(description.width, hero.width, 'description across the hero');
      }
    },
  })),
  ...[
    [1180, 160],
    [780, null],
  ].map(([width, first]) => ({
    name: `confirmation actions at ${width}px`,
    viewport: { width, height: 780 },
    stage: { show: ['cleanInstallConfirm'] },
    measure: () => [...document.querySelectorAll('#cleanInstallConfirm button')].map((b) => b.getBoundingClientRect().width),
    check: ([cancel, confirm]) => {
      if (first) near(cancel, first, 'cancel width');
      else near(cancel, confirm, 'equal columns');
      assert.ok(confirm >= cancel);
    },
  })),
  {
    name: 'skin panel one column at 700px; the error replaces the help',
    viewport: { width: 700, height: 780 },
    stage: { show: ['skinPanel'], text: { skinError: 'Файл не PNG' } },
    measure: async () => {
      const help = document.querySelector('.skin-file-help');
      const columns = getComputedStyle(document.querySelector('.skin-layout')).gridTemplateColumns;
      const preview = document.querySelector('.skin-preview-column').getBoundingClientRect();
      const controls = document.querySelector('.skin-controls').getBoundingClientRect();
      const withError = [getComputedStyle(document.getElementById('skinError')).display, getComputedStyle(help).display];
      document.getElementById('skinError').textContent = '';
      const cleared = [getComputedStyle(document.getElementById('skinError')).display, getComputedStyle(help).display];
      return { columns, previewFirst: preview.bottom <= controls.top, previewHeight: preview.height, withError, cleared };
    },
    check: ({ columns, previewFirst, previewHeight, withError, cleared }) => {
      assert.equal(px(columns).length, 1);
      assert.equal(previewFirst, true);
      assert.ok(previewHeight >= 420 - 0.5);
      assert.deepEqual(withError, ['block', 'none']);
      assert.deepEqual(cleared, ['none', 'block']);
    },
  },
  // With the build's pills filled in, the hero's text must end inside the hero
  // and above the launch panel; the two-line title is tallest at 780.
  ...[
    [{ width: 1180, height: 780 }, 'description'],
    [{ width: 1180, height: 700 }, 'description'],
    [{ width: 1180, height: 600 }, 'description'],
    [{ width: 1000, height: 780 }, 'description'],
    [{ width: 1180, height: 780 }, 'maintenance'],
    [{ width: 1180, height: 600 }, 'maintenance'],
  ].map(([viewport, last]) => ({
    name: `hero text with pills ends above the launch panel at ${viewport.width} × ${viewport.height} (${last})`,
    viewport,
    stage: {
      show: last === 'maintenance' ? ['maintenance'] : [],
      text: {
        runtimeLoader: 'FORGE',
        profileLoader: 'FORGE',
        runtimeVersion: '1.20.1',
        ...(last === 'maintenance' ? { maintenance: 'Технические работы до 18:00. Сервер перезапускается, прогресс сохранится.' } : {}),
      },
    },
    measure: () => {
      const bottom = (e) => e.getBoundingClientRect().bottom;
      const hero = document.getElementById('launcherHero');
      const visible = [...hero.children].filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).position !== 'absolute');
      return {
        hero: bottom(hero),
        text: Math.max(...visible.map(bottom)),
        panel: document.querySelector('.launch-panel').getBoundingClientRect().top,
      };
    },
    check: ({ hero, text, panel }) => {
      assert.ok(text <= hero + 0.5, `hero text ends ${text - hero}px below the hero`);
      assert.ok(text <= panel + 0.5, `hero text ends ${text - panel}px into the launch panel`);
    },
  })),
];

test('key computed styles over the viewports', (t) =>
  harness(t, async ({ page }) => {
    const failures = [];
    for (const c of CASES) {
      await page.setViewportSize(c.viewport);
      await stage(page, c.stage);
      const value = await page.evaluate(c.measure);
      try {
        c.check(value);
      } catch (error) {
        failures.push(`${c.name}: ${error.message}`);
      }
    }
    assert.deepEqual(failures, []);
  }));

test('reduced motion: the indeterminate slide stands at +84% and nothing transitions', (t) =>
  harness(t, async ({ page }) => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await stage(page, {
      show: ['launcherDownloadPanel'],
      classes: { launcherDownloadPanel: { add: ['indeterminate'] }, launcherHero: { add: ['has-launcher-download'] } },
    });
    const motion = await page.evaluate(() => {
      const fill = document.getElementById('launcherDownloadFill');
      const style = getComputedStyle(fill);
      return {
        share: fill.getBoundingClientRect().width / fill.parentElement.getBoundingClientRect().width,
        shift: new DOMMatrix(style.transform).m41 / Number.parseFloat(style.width),
        animation: style.animationName,
        transitions: [...document.querySelectorAll('button, .progress-fill')].map((e) => getComputedStyle(e).transitionDuration),
      };
    });
    near(motion.share * 100, 32, 'fill share');
    near(motion.shift * 100, 84, 'shift');
    assert.equal(motion.animation, 'none');
    assert.deepEqual([...new Set(motion.transitions)], ['0s']);

    await page.emulateMedia({ reducedMotion: 'no-preference' });
    const moving = await page.evaluate(() => getComputedStyle(document.getElementById('launcherDownloadFill')).animationName);
    assert.equal(moving, 'launcher-download-slide');
  }));

const SHOTS = [
  ['main', { width: 1180, height: 780 }],
  ['main', { width: 1180, height: 700 }],
  ['main', { width: 1180, height: 600 }],
  ['main', { width: 1000, height: 780 }],
  ['main', { width: 780, height: 780 }],
  ['settings', { width: 1180, height: 780 }, { show: ['settings'], classes: { settingsDescription: { remove: ['settings-loading'] } } }],
  ['news', { width: 1180, height: 780 }, {}, '#openNews'],
  ['players', { width: 1180, height: 780 }, {}, '.server-players-more'],
  ['sign-in', { width: 1180, height: 780 }, { show: ['login'] }],
];

test('screenshots of every screen for review by eye', (t) =>
  harness(t, async ({ page }) => {
    for (const [name, viewport, setup = {}, opener] of SHOTS) {
      await page.setViewportSize(viewport);
      await stage(page, setup);
      if (opener) await page.click(opener);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await page.screenshot({ path: artifactPath(`interface-${name}-${viewport.width}x${viewport.height}.png`) });
    }
  }));

test('server text that looks like markup stays text end to end', (t) =>
  harness(t, async ({ page, standin }) => {
    const title = `<img src=x onerror="document.title='x'">`;
    const server = '<b>Сервер</b>';
    const player = '<i>x</i>';
    await standin.control('fixture', {
      world: {
        content: {
          news: [{ id: 'n1', title, summary: '<script>1</script>', publishedAt: '2026-12-01T10:00:00Z' }],
          servers: [{ id: 's1', name: server, online: true, onlineCount: 1, slots: 10, motd: '<u>m</u>', players: [player] }],
          selectedServerId: 's1',
        },
      },
    });
    const documentTitle = await page.title();
    await page.evaluate(() => window.harness.load());
    await page.click('.news-preview');
    await page.click('#closeNews');
    await page.click('.server-players-more');
    await page.waitForFunction(() => !document.getElementById('playersModal').classList.contains('hidden'));
    const seen = await page.evaluate(() => {
      const text = (selector) => [...document.querySelectorAll(selector)].map((e) => [e.textContent, e.getAttribute('title')]);
      return {
        preview: text('.news-preview'),
        previewTitle: document.querySelector('.news-preview strong').textContent,
        archive: text('.news-archive-item'),
        article: document.getElementById('articleTitle').textContent,
        rowName: document.querySelector('.server-info strong').textContent,
        rowLabel: document.querySelector('.server-select').getAttribute('aria-label'),
        chips: text('.player-chip'),
        playersServer: document.getElementById('playersServer').textContent,
        playerNames: text('.player-name'),
        injected: document.querySelectorAll('img:not(.brand img, .presence-card img), b, i, u, script:not([src])').length,
      };
    });
    assert.equal(seen.preview[0][1], title);
    assert.equal(seen.previewTitle, title);
    assert.equal(seen.archive[0][1], title);
    assert.equal(seen.article, title);
    assert.equal(seen.rowName, server);
    assert.equal(seen.rowLabel, `Выбрать сервер ${server}`);
    assert.deepEqual(seen.chips, [[player, player]]);
    assert.equal(seen.playersServer, `${server} · 1 из 10 игроков`);
    assert.deepEqual(seen.playerNames, [[player, player]]);
    assert.equal(seen.injected, 0);
    assert.equal(await page.title(), documentTitle);
  }));
