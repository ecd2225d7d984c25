// Driver module for the real launcher (scenario ui.driver): once the server
// list is drawn, reports whether it overflows and how the desktop web engine
// draws its scroll cue (the classes and the fade's mask).
const report = (body) => fetch('/__test/report', { method: 'POST', body: JSON.stringify(body) });
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function run() {
  const list = () => document.getElementById('servers');
  for (let i = 0; !(list()?.querySelectorAll('.server-row').length >= 3); i += 1) {
    if (i > 1200) throw new Error('timed out waiting for the servers');
    await pause(50);
  }
  await document.fonts.ready;
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const e = list();
  const style = getComputedStyle(e);
  report({
    kind: 'server-cue',
    overflows: e.scrollHeight > e.clientHeight + 1,
    classes: [...e.classList].filter((c) => c.startsWith('cut-')).sort(),
    mask: style.webkitMaskImage || style.maskImage || 'none',
  });
}

run().catch((error) => report({ kind: 'driver-error', error: String(error?.message ?? error) }));
