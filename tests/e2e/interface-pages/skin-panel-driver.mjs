// Driver module for the real launcher (scenario ui.driver): on the launcher
// page in main's web view it signs in through the form with the remote
// world's account, opens the skin panel from the account badge and reports
// what the preview canvas holds to /__test/report.
const KIND = 'skin-panel';
const report = (body) => fetch('/__test/report', { method: 'POST', body: JSON.stringify({ kind: KIND, ...body }) });
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const $ = (selector) => document.querySelector(selector);
const shown = (selector) => Boolean($(selector)) && !$(selector).classList.contains('hidden');

// Polls a condition a bounded number of times.
async function until(condition, what) {
  for (let i = 0; i < 600; i++) {
    if (condition()) return;
    await pause(50);
  }
  throw new Error(`never: ${what}`);
}

function painted(canvas) {
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let count = 0;
  let hash = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (data[i + 3] !== 0) count++;
    hash = (hash * 31 + data[i] + data[i + 1] * 7 + data[i + 2] * 13 + data[i + 3]) | 0;
  }
  return { count, hash };
}

function fill(selector, value) {
  const input = $(selector);
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

async function run() {
  await until(() => shown('#login'), 'the sign-in screen');
  fill('#loginForm [name="username"]', 'alex');
  fill('#loginForm [name="password"]', 'correct horse battery');
  $('#loginForm button[type="submit"]').click();
  await until(() => shown('#accountBadge') && !shown('#login'), 'the account badge');
  $('#accountBadge').click();
  await until(() => shown('#skinPanel'), 'the skin panel');
  await until(() => $('#skinModel').textContent === 'Slim', 'the own skin');

  // Bounded by frame counts: a drawn figure, then a later frame that differs.
  const preview = $('#skinPreview');
  let first = painted(preview);
  for (let i = 0; i < 600 && first.count === 0; i++) {
    await nextFrame();
    first = painted(preview);
  }
  let later = first;
  for (let i = 0; i < 600 && later.hash === first.hash; i++) {
    await nextFrame();
    later = painted(preview);
  }
  report({
    panelShown: shown('#skinPanel'),
    title: $('#skinTitle').textContent,
    playerName: $('#skinPlayerName').textContent,
    firstPainted: first.count,
    laterPainted: later.count,
    changed: later.hash !== first.hash,
    headPainted: painted($('#accountSkin')).count,
    model: $('#skinModel').textContent,
  });
}

const guarded = () => run().catch((error) => report({ error: String(error) }));
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', guarded);
else guarded();
