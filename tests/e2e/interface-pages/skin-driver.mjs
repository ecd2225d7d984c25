// Driver module for the real launcher (scenario ui.driver): in main's web view
// it runs the skin figure and the player heads from the page's own sources
// and reports what the canvases hold to /__test/report.
const report = (body) => fetch('/__test/report', { method: 'POST', body: JSON.stringify(body) });
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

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

const faceOf = (canvas) => [...canvas.getContext('2d').getImageData(12, 18, 1, 1).data].join(',');

async function run() {
  const { SkinRenderer } = await import('/__test/src/skins/skin-renderer.js');
  const { PlayerHeadLoader } = await import('/__test/src/main/player-heads.js');

  const canvas = document.createElement('canvas');
  canvas.width = 360;
  canvas.height = 400;
  canvas.style.cssText = 'position:fixed;left:40px;top:80px;width:360px;height:400px;z-index:2147483647;background:#fff';
  document.body.append(canvas);
  const renderer = new SkinRenderer(canvas);
  renderer.loadDefault();
  renderer.setActive(true);

  // The loop draws on animation frames: wait for a drawn figure, then for a
  // later frame that differs (it turns); both bounded by frame counts.
  let first = painted(canvas);
  for (let i = 0; i < 600 && first.count === 0; i++) {
    await nextFrame();
    first = painted(canvas);
  }
  let later = first;
  for (let i = 0; i < 600 && later.hash === first.hash; i++) {
    await nextFrame();
    later = painted(canvas);
  }

  const heads = new PlayerHeadLoader();
  const names = ['steve', 'Alex_Stone', 'Nobody_Here'];
  const entries = names.map((name) => ({ name, canvas: heads.create() }));
  const defaultFace = faceOf(entries[0].canvas);
  await heads.update(entries);
  report({
    kind: 'skin-figure',
    firstPainted: first.count,
    laterPainted: later.count,
    changed: later.hash !== first.hash,
    defaultFace,
    faces: Object.fromEntries(names.map((name, i) => [name, faceOf(entries[i].canvas)])),
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => run().catch((e) => report({ kind: 'skin-figure', error: String(e) })));
else run().catch((e) => report({ kind: 'skin-figure', error: String(e) }));
