// Driver module for the real launcher (scenario ui.driver): in main's web view
// it uses the launcher page as a person would (the build picker, "Установить",
// "Играть") and reports every text of #status to /__test/report.
const report = (body) => fetch('/__test/report', { method: 'POST', body: JSON.stringify(body) });
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(check, what, limit = 1200) {
  for (let i = 0; i < limit; i += 1) {
    const value = check();
    if (value) return value;
    await pause(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const $ = (selector) => document.querySelector(selector);
const playable = (label) => $('#play') && !$('#play').disabled && $('#play').textContent === label;

async function run() {
  await until(() => $('#status'), 'the page');
  let last = null;
  const watch = () => {
    const text = $('#status').textContent;
    if (text !== last) {
      last = text;
      report({ kind: 'status', text });
    }
  };
  new MutationObserver(watch).observe($('#status'), { childList: true, characterData: true, subtree: true });
  watch();

  await until(() => playable('Играть') && document.querySelectorAll('#profileMenu .profile-option').length > 0, 'the builds');
  $('#profileTrigger').click();
  const row = [...document.querySelectorAll('#profileMenu .profile-option')].find((r) => r.textContent === 'Кузня 1.20.1');
  row.click();
  await until(() => playable('Установить'), '"Установить"');
  $('#play').click();
  report({ kind: 'clicked', label: 'Установить' });
  await until(() => playable('Играть'), '"Играть" after the install');
  $('#play').click();
  report({ kind: 'clicked', label: 'Играть', autoConnect: $('#autoConnect').checked });
}

run().catch((error) => report({ kind: 'driver-error', error: String(error?.message ?? error) }));
