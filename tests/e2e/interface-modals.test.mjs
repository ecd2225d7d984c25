// Overlays as dialogs in Chromium: focus, Tab, Escape and inert, on the real
// page and on the harness page with the real manager on recording close actions.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { browser, harnessReady, useChromium, withInterface } from './interface-support.mjs';

useChromium();

const activeId = (page) => page.evaluate(() => document.activeElement?.id ?? null);
const visible = (page, id) => page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);
// On the real page the build area is drawn first, so its drawing cannot hide them again.
const show = async (page, ...ids) => {
  if (!new URL(page.url()).pathname.startsWith('/__test/')) {
    await page.waitForFunction(() => document.querySelectorAll('#profileMenu .profile-option').length > 0);
  }
  await page.evaluate((list) => list.forEach((i) => document.getElementById(i).classList.remove('hidden')), ids);
};
const calls = (page) => page.evaluate(() => [...window.harness.calls]);

// Ids focused by pressing the key n times.
async function cycle(page, key, n) {
  const seen = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(key);
    seen.push(await activeId(page));
  }
  return seen;
}

describe('real page', () => {
  test('news overlay from #openNews: inert main screen, focus in and back', (t) =>
    withInterface(t, { browser, shell: true }, async ({ page }) => {
      await page.focus('#openNews');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.getElementById('newsModal').classList.contains('hidden'));
      await page.waitForFunction(() => document.getElementById('mainScreen').inert);
      assert.equal(await activeId(page), 'closeNews');

      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.getElementById('newsModal').classList.contains('hidden'));
      await page.waitForFunction(() => !document.getElementById('mainScreen').inert);
      assert.equal(await activeId(page), 'openNews');
    }));

  const CYCLES = [
    ['with the title bar', true, ['minimizeWindow', 'closeWindow', 'closeNews', 'minimizeWindow'], ['closeWindow', 'minimizeWindow', 'closeNews', 'closeWindow']],
    ['without the shell the title bar is not rendered', false, ['closeNews', 'closeNews'], ['closeNews', 'closeNews']],
  ];
  for (const [name, shell, forward, backward] of CYCLES) {
    test(`Tab stays inside the news overlay ${name}`, (t) =>
      withInterface(t, { browser, shell }, async ({ page, standin }) => {
        // An empty archive: its page buttons and the next-article button stay disabled.
        await standin.control('fixture', { world: { content: { news: [] } } });
        await page.reload({ waitUntil: 'load' });
        await page.waitForFunction(() => document.getElementById('newsCount')?.textContent.trim() !== '');
        await page.click('#openNews');
        await page.waitForFunction(() => document.activeElement?.id === 'closeNews');
        // The empty archive leaves its page buttons and the next-article button disabled.
        assert.deepEqual(await cycle(page, 'Tab', forward.length), forward);
        await page.focus('#closeNews');
        assert.deepEqual(await cycle(page, 'Shift+Tab', backward.length), backward);
        // Focus outside the overlay comes back to its first element.
        await page.evaluate(() => document.body.focus());
        assert.deepEqual(await cycle(page, 'Tab', 1), ['closeNews']);
      }));
  }

  test('#openOptional and #closeOptional open and close the components overlay', (t) =>
    withInterface(t, { browser, shell: true }, async ({ page }) => {
      // A build with optional components shows the link; the settings screen as its script would.
      await page.waitForFunction(() => [...document.getElementById('gameProfile').options].some((o) => o.value === 'forge-1.20.1'));
      await page.evaluate(() => {
        const select = document.getElementById('gameProfile');
        select.value = 'forge-1.20.1';
        select.dispatchEvent(new Event('change', { bubbles: true }));
      });
      await page.waitForFunction(() => !document.getElementById('optionalSection').classList.contains('hidden'));
      await show(page, 'settings');
      await page.waitForFunction(() => document.getElementById('mainScreen').inert);
      await page.click('#openOptional');
      await page.waitForFunction(() => document.activeElement?.id === 'closeOptional');
      assert.equal(await visible(page, 'optionalModal'), true);
      assert.equal(await page.evaluate(() => document.getElementById('settings').inert), true);

      await page.click('#closeOptional');
      await page.waitForFunction(() => document.activeElement?.id === 'openOptional');
      assert.equal(await visible(page, 'optionalModal'), false);
      assert.equal(await page.evaluate(() => document.getElementById('settings').inert), false);
    }));
});

describe('harness page with recording close actions', () => {
  const open = (t, body, extra = {}) =>
    withInterface(t, { browser, path: 'look', shell: true, ...extra }, async (opened) => {
      await harnessReady(opened.page);
      return body(opened);
    });

  test('a click on an archive entry keeps the focus at its place', (t) =>
    open(t, async ({ page }) => {
      await page.click('#openNews');
      await page.waitForFunction(() => document.getElementById('newsArchive').children.length === 6);
      const entries = page.locator('#newsArchive .news-archive-item');
      await entries.nth(2).click();
      assert.equal(await page.evaluate(() => document.activeElement === document.getElementById('newsArchive').children[2]), true);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-current')), 'true');
      await page.click('#nextNewsPage');
      await entries.nth(4).click();
      assert.equal(await page.evaluate(() => document.activeElement === document.getElementById('newsArchive').children[4]), true);
      assert.equal(await page.textContent('#articleNumber'), '11 / 13');
    }));

  test('Escape: confirmation cancels, settings closes, sign-in stays', (t) =>
    open(t, async ({ page }) => {
      await show(page, 'settings');
      await page.waitForFunction(() => document.getElementById('mainScreen').inert);
      await page.focus('#cleanInstall');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement?.id === 'cancelCleanInstall');
      assert.equal(await page.evaluate(() => document.getElementById('settings').inert), true);

      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.activeElement?.id === 'cleanInstall');
      assert.deepEqual(await calls(page), ['#cancelCleanInstall']);
      assert.equal(await visible(page, 'settings'), true);
      assert.equal(await page.evaluate(() => document.getElementById('settings').inert), false);

      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.getElementById('settings').classList.contains('hidden'));
      assert.deepEqual(await calls(page), ['#cancelCleanInstall', 'closeSettings']);

      await show(page, 'login');
      await page.waitForFunction(() => document.getElementById('mainScreen').inert);
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      assert.equal(await visible(page, 'login'), true);
      assert.deepEqual(await calls(page), ['#cancelCleanInstall', 'closeSettings']);
    }));

  test('the sign-in screen closes the open overlays and is the only interactive screen', (t) =>
    open(t, async ({ page }) => {
      await show(page, 'settings');
      await show(page, 'skinPanel');
      await page.waitForFunction(() => document.getElementById('settings').inert);
      await show(page, 'login');
      await page.waitForFunction(() => document.getElementById('skinPanel').classList.contains('hidden'));
      await page.waitForFunction(() => document.getElementById('settings').classList.contains('hidden'));
      assert.deepEqual(await calls(page), ['refreshMicrosoftSettings', 'closeSettings', '#closeSkin']);
      const inert = await page.evaluate(() =>
        Object.fromEntries(
          [...document.querySelectorAll('#mainScreen, body > section[role="dialog"]')].map((e) => [e.id, e.inert]),
        ),
      );
      assert.deepEqual(inert, {
        mainScreen: true,
        settings: true,
        jvmArgumentsModal: true,
        optionalModal: true,
        playersModal: true,
        newsModal: true,
        skinPanel: true,
        cleanInstallConfirm: true,
        login: false,
        passwordChange: true,
      });
      assert.equal(await page.evaluate(() => document.getElementById('login').contains(document.activeElement)), true);
    }));

  test('a failed Microsoft refresh shows in the skin panel only while it is active', (t) =>
    open(t, async ({ page }) => {
      const before = await page.textContent('#microsoftStatus');
      await show(page, 'skinPanel');
      await page.waitForFunction(() => window.harness.calls.includes('refreshMicrosoftSettings'));
      await page.evaluate(() => window.harness.failMicrosoft('Microsoft недоступен'));
      await page.waitForFunction(() => document.getElementById('microsoftStatus').textContent === 'Microsoft недоступен');

      await page.evaluate((text) => {
        document.getElementById('microsoftStatus').textContent = text;
      }, before);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.getElementById('skinPanel').classList.contains('hidden'));
      await show(page, 'skinPanel');
      await page.waitForFunction(() => window.harness.calls.filter((c) => c === 'refreshMicrosoftSettings').length === 2);
      await page.click('#closeSkin');
      await page.waitForFunction(() => document.getElementById('skinPanel').classList.contains('hidden'));
      await page.evaluate(() => window.harness.failMicrosoft('поздно'));
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.equal(await page.textContent('#microsoftStatus'), before);
    }));

  test('the players overlay gives the focus to the rebuilt players button with the same id', (t) =>
    open(t, async ({ page, standin }) => {
      await standin.control('fixture', {
        world: {
          content: {
            selectedServerId: 'eu.main 1',
            servers: [
              { id: 'eu.main 1', name: 'Европа', online: true, onlineCount: 5, slots: 20, players: ['Ann', 'Bob', 'Cid', 'Dan', 'Eve'] },
            ],
          },
        },
      });
      await page.evaluate(() => window.harness.load());
      const id = 'server-players-eu.main%201';
      await page.evaluate((i) => {
        document.getElementById(i).dataset.first = 'yes';
        document.getElementById(i).focus();
      }, id);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.getElementById('playersModal').classList.contains('hidden'));
      assert.equal(await page.textContent('#playersServer'), 'Европа · 5 из 20 игроков');

      await page.evaluate(() => window.harness.render());
      assert.equal(await page.evaluate((i) => document.getElementById(i).dataset.first, id), undefined);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.getElementById('playersModal').classList.contains('hidden'));
      await page.waitForFunction((i) => document.activeElement?.id === i, id);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.first), undefined);
    }));

  test('a click on the backdrop closes the players overlay; one in the card does not', (t) =>
    open(t, async ({ page }) => {
      await page.click('.server-players-more');
      await page.waitForFunction(() => !document.getElementById('playersModal').classList.contains('hidden'));
      await page.click('#playersList');
      assert.equal(await visible(page, 'playersModal'), true);
      await page.mouse.click(10, 400);
      await page.waitForFunction(() => document.getElementById('playersModal').classList.contains('hidden'));
    }));
});
