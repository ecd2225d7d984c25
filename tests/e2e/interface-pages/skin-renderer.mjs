// Harness page for the skin renderer: a renderer on a visible 360×400 canvas
// whose draws and animation frames are counted, plus pixel helpers.
import { SkinRenderer, defaultSkinTexture, paintSkinHead } from '/__test/src/skins/skin-renderer.js';

const canvas = document.createElement('canvas');
canvas.width = 360;
canvas.height = 400;
canvas.id = 'rendererUnderTest';
canvas.style.cssText = 'position:fixed;left:0;top:0;width:360px;height:400px;z-index:2147483647;touch-action:none;background:#fff';
document.body.append(canvas);

// Animation frames the renderer asked for and that have neither run nor been cancelled.
const pending = new Set();
const renderer = new SkinRenderer(canvas, {
  requestAnimationFrame(callback) {
    const id = requestAnimationFrame((now) => {
      pending.delete(id);
      callback(now);
    });
    pending.add(id);
    return id;
  },
  cancelAnimationFrame(id) {
    pending.delete(id);
    cancelAnimationFrame(id);
  },
});
let draws = 0;
const draw = renderer.draw.bind(renderer);
renderer.draw = () => {
  draws++;
  draw();
};

function pixelsOf(source) {
  const copy = document.createElement('canvas');
  copy.width = source.width;
  copy.height = source.height;
  const ctx = copy.getContext('2d');
  ctx.drawImage(source, 0, 0);
  return ctx.getImageData(0, 0, copy.width, copy.height).data;
}

function loadImage(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(`cannot load ${url}`));
    image.src = url;
  });
}

// Counts pixels whose largest channel difference is above `tolerance`.
function difference(a, b, tolerance) {
  let over = 0;
  let largest = 0;
  for (let i = 0; i < a.length; i += 4) {
    let worst = 0;
    for (let c = 0; c < 4; c++) worst = Math.max(worst, Math.abs(a[i + c] - b[i + c]));
    largest = Math.max(largest, worst);
    if (worst > tolerance) over++;
  }
  return { over, largest, pixels: a.length / 4 };
}

window.skinHarness = {
  renderer,
  canvas,
  get draws() {
    return draws;
  },
  get framesPending() {
    return pending.size;
  },
  /** The skin panel's rule: the renderer runs only while the page is visible. */
  followVisibility() {
    const sync = () => renderer.setActive(!document.hidden);
    document.addEventListener('visibilitychange', sync);
    sync();
  },
  /** The renderer's current texture as RGBA values. */
  sourcePixels: () => (renderer.source ? [...pixelsOf(renderer.source)] : null),
  /** Pixels of a URL's image drawn on a canvas of its size. */
  async imagePixels(url) {
    return [...pixelsOf(await loadImage(url))];
  },
  /** The default texture's head painted on a size × size canvas. */
  defaultHead(size, hat) {
    const target = document.createElement('canvas');
    target.width = size;
    target.height = size;
    paintSkinHead(target, defaultSkinTexture(), hat);
    return [...target.getContext('2d').getImageData(0, 0, size, size).data];
  },
  /** One full draw with a fixed view; returns the canvas as a PNG data URL. */
  async drawFixed(url, model, view) {
    renderer.setActive(false);
    if (!(await renderer.load(url, model))) throw new Error('load overtaken');
    Object.assign(renderer, view);
    renderer.draw();
    return canvas.toDataURL('image/png');
  },
  /** Compares the canvas with a PNG (data URL) pixel by pixel. */
  async compareWith(dataUrl, tolerance) {
    const expected = pixelsOf(await loadImage(dataUrl));
    const actual = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    if (expected.length !== actual.length) return { over: Infinity, largest: 255, pixels: actual.length / 4 };
    return difference(actual, expected, tolerance);
  },
  /** Non-transparent pixels now on the canvas. */
  paintedPixels() {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) count++;
    return count;
  },
  /** Waits for n animation frames of the page. */
  frames(n) {
    return new Promise((resolve) => {
      let left = n;
      const step = () => (--left <= 0 ? resolve() : requestAnimationFrame(step));
      requestAnimationFrame(step);
    });
  },
};
window.skinHarnessReady = true;
