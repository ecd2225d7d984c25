// A small 2D canvas for the skin modules' tests: real RGBA pixels for
// rectangles, image data and untransformed (nearest-neighbour) image copies;
// every call is also recorded so tests can count transforms and copies.

const parseColour = (text) => {
  const match = /^#([0-9a-f]{6})$/i.exec(text);
  if (!match) throw new Error(`fake canvas cannot parse colour ${text}`);
  const value = Number.parseInt(match[1], 16);
  return [value >> 16, (value >> 8) & 255, value & 255, 255];
};

export function pixelsOf(source) {
  if (source instanceof FakeCanvas) return source.pixels;
  if (source instanceof FakeImage) return source.pixels;
  throw new Error('fake canvas cannot draw this source');
}

class FakeContext {
  constructor(canvas) {
    this.canvas = canvas;
    this.calls = [];
    this.fillStyle = '#000000';
    this.imageSmoothingEnabled = true;
    this.transform = [1, 0, 0, 1, 0, 0];
  }

  identity() {
    const [a, b, c, d, e, f] = this.transform;
    return a === 1 && b === 0 && c === 0 && d === 1 && e === 0 && f === 0;
  }

  setTransform(...matrix) {
    this.calls.push(['setTransform', ...matrix]);
    this.transform = matrix;
  }

  fill(x, y, width, height, rgba) {
    const { width: w, height: h, data } = this.canvas.pixels;
    for (let row = Math.max(0, y); row < Math.min(h, y + height); row++) {
      for (let column = Math.max(0, x); column < Math.min(w, x + width); column++) {
        data.set(rgba, (row * w + column) * 4);
      }
    }
  }

  clearRect(x, y, width, height) {
    this.calls.push(['clearRect', x, y, width, height]);
    if (!this.identity()) throw new Error('fake canvas clears only without a transform');
    this.fill(x, y, width, height, [0, 0, 0, 0]);
  }

  fillRect(x, y, width, height) {
    this.calls.push(['fillRect', this.fillStyle, x, y, width, height]);
    this.fill(x, y, width, height, parseColour(this.fillStyle));
  }

  createImageData(width, height) {
    return { width, height, data: new Uint8ClampedArray(width * height * 4) };
  }

  getImageData(x, y, width, height) {
    const source = this.canvas.pixels;
    const out = this.createImageData(width, height);
    for (let row = 0; row < height; row++) {
      const start = ((y + row) * source.width + x) * 4;
      out.data.set(source.data.subarray(start, start + width * 4), row * width * 4);
    }
    return out;
  }

  putImageData(image, x, y) {
    this.calls.push(['putImageData', x, y]);
    const target = this.canvas.pixels;
    for (let row = 0; row < image.height; row++) {
      const start = row * image.width * 4;
      target.data.set(image.data.subarray(start, start + image.width * 4), ((y + row) * target.width + x) * 4);
    }
  }

  // Source-over with alpha 0 or 255 only, which is all the skin tests need.
  drawImage(source, ...args) {
    this.calls.push(['drawImage', source, ...args]);
    if (!this.identity()) return;
    const from = pixelsOf(source);
    let [sx, sy, sw, sh, dx, dy, dw, dh] = [0, 0, from.width, from.height, 0, 0, from.width, from.height];
    if (args.length === 2) [dx, dy] = args;
    else if (args.length === 4) [dx, dy, dw, dh] = args;
    else [sx, sy, sw, sh, dx, dy, dw, dh] = args;
    const to = this.canvas.pixels;
    for (let row = 0; row < dh; row++) {
      for (let column = 0; column < dw; column++) {
        const tx = dx + column;
        const ty = dy + row;
        if (tx < 0 || ty < 0 || tx >= to.width || ty >= to.height) continue;
        const fx = sx + Math.floor((column * sw) / dw);
        const fy = sy + Math.floor((row * sh) / dh);
        const at = (fy * from.width + fx) * 4;
        if (from.data[at + 3] === 0) continue;
        to.data.set(from.data.subarray(at, at + 4), (ty * to.width + tx) * 4);
      }
    }
  }
}

export class FakeCanvas {
  constructor(width = 300, height = 150) {
    this.listeners = new Map();
    this.attributes = new Map();
    this.className = '';
    this.captured = [];
    this.resize(width, height);
  }

  resize(width, height) {
    this.pixels = { width, height, data: new Uint8ClampedArray(width * height * 4) };
  }

  get width() {
    return this.pixels.width;
  }
  set width(value) {
    this.resize(value, this.pixels.height);
  }
  get height() {
    return this.pixels.height;
  }
  set height(value) {
    this.resize(this.pixels.width, value);
  }

  getContext(kind) {
    if (kind !== '2d') return null;
    this.context ??= new FakeContext(this);
    return this.context;
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  getAttribute(name) {
    return this.attributes.get(name) ?? null;
  }

  addEventListener(type, handler, options) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push({ handler, options });
  }
  dispatch(type, init = {}) {
    const event = { type, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, ...init };
    for (const { handler } of this.listeners.get(type) ?? []) handler(event);
    return event;
  }
  setPointerCapture(id) {
    this.captured.push(id);
  }

  /** RGBA of one pixel as [r, g, b, a]. */
  pixel(x, y) {
    const at = (y * this.width + x) * 4;
    return [...this.pixels.data.subarray(at, at + 4)];
  }
}

/** Pixels of a texture, with `paint(x, y)` giving each pixel's RGBA. */
export function texture(width, height, paint = () => [90, 120, 150, 255]) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) data.set(paint(x, y), (y * width + x) * 4);
  }
  return { width, height, data };
}

/** Image elements whose loads the test settles by hand, by URL. */
export class FakeImage {
  static created = [];
  static textures = new Map();

  constructor() {
    this.crossOrigin = null;
    this.onload = null;
    this.onerror = null;
    this.pixels = null;
    FakeImage.created.push(this);
  }

  set src(url) {
    this.url = url;
  }
  get src() {
    return this.url;
  }

  get naturalWidth() {
    return this.pixels?.width ?? 0;
  }
  get naturalHeight() {
    return this.pixels?.height ?? 0;
  }

  /** Finishes the load with the texture registered for its URL, or fails it. */
  finish() {
    this.settled = true;
    const pixels = FakeImage.textures.get(this.url);
    if (pixels) {
      this.pixels = pixels;
      this.onload?.();
    } else {
      this.onerror?.();
    }
  }

  static reset() {
    FakeImage.created = [];
    FakeImage.textures = new Map();
  }

  /** Images whose load has not been finished yet. */
  static pending() {
    return FakeImage.created.filter((image) => !image.settled);
  }
}

export const fakeDocument = {
  createElement(tag) {
    if (tag !== 'canvas') throw new Error(`fake document makes only canvases, not ${tag}`);
    return new FakeCanvas();
  },
};

/** Animation frames that run only when the test says so. */
export function fakeFrames() {
  const pending = new Map();
  let next = 1;
  return {
    requestAnimationFrame(callback) {
      const id = next++;
      pending.set(id, callback);
      return id;
    },
    cancelAnimationFrame(id) {
      pending.delete(id);
    },
    get pendingCount() {
      return pending.size;
    },
    /** Runs every pending callback with `now`. */
    run(now) {
      const due = [...pending.values()];
      pending.clear();
      for (const callback of due) callback(now);
    },
  };
}
