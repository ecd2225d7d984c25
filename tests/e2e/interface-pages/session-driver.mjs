// Driver module for the real launcher (scenario ui.driver): once the sign-in
// screen offers Microsoft, it presses "Войти через Microsoft" and reports the
// error line and the visible screen to /__test/report, once the attempt has
// ended either way.
const $ = (selector) => document.querySelector(selector);
const visible = (selector) => Boolean($(selector)) && !$(selector).classList.contains('hidden');
const report = (body) => fetch('/__test/report', { method: 'POST', body: JSON.stringify({ kind: 'session', ...body }) });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function screen() {
  if (visible('#login')) return 'login';
  if (visible('#passwordChange')) return 'passwordChange';
  return visible('#accountBadge') ? 'main' : 'other';
}

async function run() {
  for (let i = 0; i < 600 && !visible('#microsoftLogin'); i++) await sleep(100);
  if (!visible('#microsoftLogin')) {
    await report({ error: 'no Microsoft sign-in button', screen: screen() });
    return;
  }
  // The sign-in screen may already hold why the session ended.
  const before = $('#loginError').textContent;
  $('#microsoftLogin').click();
  // Ended: a new error text, or the main screen with the badge's name.
  for (let i = 0; i < 600; i++) {
    await sleep(100);
    if ($('#loginError').textContent !== before) break;
    if (screen() === 'main' && $('#accountPlayerName').textContent !== '') break;
  }
  await report({
    loginError: $('#loginError').textContent,
    screen: screen(),
    playerName: $('#accountPlayerName').textContent,
    buttonDisabled: $('#microsoftLogin').disabled,
  });
}

run().catch((error) => report({ error: String(error?.stack ?? error) }));
