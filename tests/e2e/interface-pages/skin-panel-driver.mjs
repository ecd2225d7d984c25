// Driver module for the real launcher (scenario ui.driver): once the launcher
// has acknowledged the page, it moves main to the skin panel's harness page,
// signs in with the remote world's account there, opens the panel from the
// badge and reports what the preview canvas holds to /__test/report.
const KIND = 'skin-panel';
const report = (body) => fetch('/__test/report', { method: 'POST', body: JSON.stringify({ kind: KIND, ...body }) });
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

// Leaving the page before the launcher acknowledged it would stop the start.
async function moveWhenAcknowledged() {
  for (let i = 0; i < 600; i++) {
    const reply = await fetch('/api/ui/startup-status', { headers: { 'x-myrelbrook-api-version': '1' } });
    const status = await reply.json();
    if (status?.acknowledged === true) {
      location.assign('/__test/page/skin-panel');
      return;
    }
    await pause(100);
  }
  throw new Error('the page was never acknowledged');
}

async function drivePanel() {
  for (let i = 0; i < 600 && window.skinPanelHarnessReady !== true; i++) await nextFrame();
  const harness = window.skinPanelHarness;
  if (!harness) throw new Error('no skin panel harness');
  await harness.signIn();
  harness.click('#accountBadge');

  // Bounded by frame counts: a drawn figure, then a later frame that differs.
  const preview = document.getElementById('skinPreview');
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
  const head = painted(document.getElementById('accountSkin'));
  const view = harness.view();
  report({
    panelShown: !view.panelHidden,
    title: document.getElementById('skinTitle').textContent,
    playerName: document.getElementById('skinPlayerName').textContent,
    firstPainted: first.count,
    laterPainted: later.count,
    changed: later.hash !== first.hash,
    headPainted: head.count,
    model: view.model,
  });
}

const run = () => (location.pathname === '/' ? moveWhenAcknowledged() : location.pathname === '/__test/page/skin-panel' ? drivePanel() : null);
const guarded = () => Promise.resolve(run()).catch((error) => report({ error: String(error) }));
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', guarded);
else guarded();
