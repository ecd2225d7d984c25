// Driver module for the real launcher (scenario ui.driver): opens the settings
// screen once the main screen is usable, waits for the launcher-update check
// to fail, and reports where the update button and its error line lie against
// the general tab's visible box, as laid out by the desktop web engine.
const report = (body) => fetch('/__test/report', { method: 'POST', body: JSON.stringify(body) });
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const $ = (selector) => document.querySelector(selector);

async function until(check, what, limit = 1200) {
  for (let i = 0; i < limit; i += 1) {
    const value = check();
    if (value) return value;
    await pause(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const box = (element) => {
  const r = element.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
};

async function run() {
  await until(() => $('#settingsButton') && !$('#play')?.disabled, 'the main screen');
  $('#settingsButton').click();
  await until(() => $('#settingsDescription')?.textContent === 'Всё для следующего запуска — в одном окне.', 'the settings');
  await until(() => !$('#launcherUpdateError').classList.contains('hidden'), 'the failed update check');
  await document.fonts.ready;
  // Two frames: the report describes what is drawn.
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const tab = $('#settingsGeneral');
  const top = tab.getBoundingClientRect().top + tab.clientTop;
  report({
    kind: 'update-error',
    view: { width: innerWidth, height: innerHeight },
    visible: { top, bottom: top + tab.clientHeight },
    button: box($('#updateLauncher')),
    buttonText: $('#updateLauncher').textContent,
    error: box($('#launcherUpdateError')),
    errorText: $('#launcherUpdateError').textContent,
  });
}

run().catch((error) => report({ kind: 'driver-error', error: String(error?.message ?? error) }));
