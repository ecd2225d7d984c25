// Driver module for the real launcher (scenario ui.driver): signs in to the
// remote world, then walks the skin panel and the settings screen over the
// main screen one step at a time. Each step waits on a held request
// (GET /api/look-step) that the test releases once it has moved the pointer
// or taken its screenshot; what the page shows is reported to /__test/report.
const report = (body) => fetch('/__test/report', { method: 'POST', body: JSON.stringify(body) });
const step = (name) => fetch(`/api/look-step?${name}`);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const frames = async (n = 2) => {
  for (let i = 0; i < n; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
};
const $ = (selector) => document.querySelector(selector);
const shown = (selector) => Boolean($(selector)) && !$(selector).classList.contains('hidden');

async function until(condition, what) {
  for (let i = 0; i < 1200; i++) {
    if (condition()) return;
    await pause(50);
  }
  throw new Error(`never: ${what}`);
}

function box(selector) {
  const r = $(selector).getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
}

function fill(selector, value) {
  const input = $(selector);
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

// The list is hidden to see what the screen over it shows without it.
async function listHidden(hidden) {
  $('#servers').style.visibility = hidden ? 'hidden' : '';
  await frames(3);
}

async function run() {
  await until(() => shown('#login'), 'the sign-in screen');
  fill('#loginForm [name="username"]', 'alex');
  fill('#loginForm [name="password"]', 'correct horse battery');
  $('#loginForm button[type="submit"]').click();
  await until(() => shown('#accountBadge') && !shown('#login'), 'the account badge');
  await until(() => $('#servers').querySelectorAll('.server-row').length >= 3, 'the servers');
  await document.fonts.ready;
  await frames();
  const list = $('#servers');
  report({ kind: 'look-main', list: box('#servers'), overflows: list.scrollHeight > list.clientHeight + 1 });

  await step('skin');
  list.scrollTop = 24;
  await frames();
  $('#accountBadge').click();
  await until(() => shown('#skinPanel'), 'the skin panel');
  await until(() => $('#skinModel').textContent === 'Slim', 'the own skin');
  await frames(4);
  const canvas = $('#skinPreview');
  report({
    kind: 'look-skin',
    card: box('.skin-modal-card'),
    radius: parseFloat(getComputedStyle($('.skin-modal-card')).borderTopLeftRadius),
    box: box('.skin-preview'),
    canvas: box('#skinPreview'),
    tag: box('#skinModel'),
    note: box('.skin-preview-note'),
    backing: [canvas.width, canvas.height],
  });
  await step('skin-without-list');
  await listHidden(true);
  report({ kind: 'look-skin-without-list' });

  await step('main');
  await listHidden(false);
  $('#closeSkin').click();
  await until(() => !shown('#skinPanel'), 'the panel closed');
  await frames();
  report({ kind: 'look-main-again', scrollTop: list.scrollTop, overflow: getComputedStyle(list).overflowY });

  await step('settings');
  $('#settingsButton').click();
  await until(() => shown('#settings') && !$('#settingsDescription').classList.contains('settings-loading'), 'the settings');
  await frames(4);
  report({ kind: 'look-settings', screen: box('#settings') });
  await step('settings-without-list');
  await listHidden(true);
  report({ kind: 'look-settings-without-list' });
}

run().catch((error) => report({ kind: 'driver-error', error: String(error?.message ?? error) }));
