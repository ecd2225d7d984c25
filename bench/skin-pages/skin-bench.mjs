// Bench page for the skin figure and the player heads: timings are taken in
// the page with performance.now(); the bench script prints them.
import { SkinRenderer } from '/__test/src/skins/skin-renderer.js';
import { PlayerHeadLoader } from '/__test/src/main/player-heads.js';

const canvas = document.createElement('canvas');
canvas.width = 360;
canvas.height = 400;
canvas.style.cssText = 'position:fixed;left:0;top:0;width:360px;height:400px;z-index:2147483647;touch-action:none';
document.body.append(canvas);
const renderer = new SkinRenderer(canvas);
let draws = 0;
const draw = renderer.draw.bind(renderer);
renderer.draw = () => {
  draws++;
  draw();
};

const sorted = (values) => [...values].sort((a, b) => a - b);
const quantile = (values, q) => {
  const list = sorted(values);
  return list[Math.min(list.length - 1, Math.floor(q * list.length))];
};
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

window.skinBench = {
  /** draw() of a texture over `frames` frames at advancing angles: median and p95 in ms. */
  async drawTimes(url, frames) {
    renderer.setActive(false);
    if (!(await renderer.load(url))) throw new Error('load overtaken');
    const times = [];
    for (let i = -30; i < frames; i++) {
      renderer.angle += 0.05;
      renderer.phase += 0.1;
      const start = performance.now();
      renderer.draw();
      // Reading one pixel waits for the raster work the draw queued.
      canvas.getContext('2d').getImageData(0, 0, 1, 1);
      // The first 30 warm the page up.
      if (i >= 0) times.push(performance.now() - start);
      if (i % 30 === 0) await nextFrame();
    }
    return { median: quantile(times, 0.5), p95: quantile(times, 0.95) };
  },
  /** Atlas and geometry of the current texture built again, median of `rounds` in ms. */
  buildTimes(rounds) {
    const source = renderer.source;
    const times = [];
    for (let i = 0; i < rounds; i++) {
      const start = performance.now();
      renderer.applySource(source, 'default');
      renderer.atlas.getContext('2d').getImageData(0, 0, 1, 1);
      times.push(performance.now() - start);
    }
    return { median: quantile(times, 0.5) };
  },
  /** Draws per second over `ms` while idle, dragging (synthetic pointer moves) or inactive. */
  async cadence(mode, ms) {
    renderer.setActive(false);
    renderer.setActive(mode !== 'inactive' && !document.hidden);
    let mover = null;
    if (mode === 'drag') {
      const at = { clientX: 100, clientY: 200, pointerId: 1, bubbles: true };
      canvas.dispatchEvent(new PointerEvent('pointerdown', at));
      let x = 100;
      mover = setInterval(() => {
        x = x === 100 ? 101 : 100;
        canvas.dispatchEvent(new PointerEvent('pointermove', { ...at, clientX: x }));
      }, 4);
    }
    await nextFrame();
    const before = draws;
    const start = performance.now();
    await sleep(ms);
    const count = draws - before;
    const elapsed = performance.now() - start;
    if (mover) {
      clearInterval(mover);
      canvas.dispatchEvent(new PointerEvent('pointerup', { pointerId: 1 }));
    }
    renderer.setActive(false);
    return (count * 1000) / elapsed;
  },
  /** Heads for `names`; resolves when painted, with the texture map's size. */
  async heads(names, loader = (window.benchLoader ??= new PlayerHeadLoader())) {
    const entries = names.map((name) => ({ name, canvas: loader.create() }));
    await loader.update(entries);
    return loader.textures.size;
  },
  freshHeads() {
    window.benchLoader = new PlayerHeadLoader();
  },
};
window.skinBenchReady = true;
