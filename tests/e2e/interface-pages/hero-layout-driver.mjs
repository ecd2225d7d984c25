// Driver module for the real launcher (scenario ui.driver): once the build's
// pills are filled in, reports where the hero's text ends against the hero and
// the launch panel, as laid out by the desktop web engine.
const report = (body) => fetch('/__test/report', { method: 'POST', body: JSON.stringify(body) });
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function run() {
  for (let i = 0; !(document.getElementById('runtimeVersion')?.textContent); i += 1) {
    if (i > 1200) throw new Error('timed out waiting for the pills');
    await pause(50);
  }
  await document.fonts.ready;
  const hero = document.getElementById('launcherHero');
  const visible = [...hero.children].filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).position !== 'absolute');
  report({
    kind: 'hero-layout',
    hero: hero.getBoundingClientRect().bottom,
    text: Math.max(...visible.map((e) => e.getBoundingClientRect().bottom)),
    panel: document.querySelector('.launch-panel').getBoundingClientRect().top,
  });
}

run().catch((error) => report({ kind: 'driver-error', error: String(error?.message ?? error) }));
