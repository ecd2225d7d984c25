// The turning player figure on a plain 2D canvas: each visible face is one
// affine-transformed copy out of a pre-shaded atlas, painted back to front.
import {
  DEFAULT_SKIN_RECTS,
  buildGeometry,
  isHeadLayerVisible,
  isSlimTexture,
  projectFaces,
  shadeAtlas,
} from './skin-geometry.js';

export { isHeadLayerVisible };

const TEXTS = {
  loadFailed: 'Не удалось загрузить скин',
  wrongSize: 'Скин должен быть PNG размером 64×64 или 64×32',
};

const INITIAL_ANGLE = -0.45;
const INITIAL_PITCH = -0.12;
const PITCH_MIN = -0.8;
const PITCH_MAX = 0.55;
const ZOOM_MIN = 4.5;
const ZOOM_MAX = 10;
const IDLE_INTERVAL = 1000 / 30;
const DRAG_INTERVAL = 1000 / 60;
// Frames a little early still count, so 60 Hz animation frames give 30 draws.
const INTERVAL_TOLERANCE = 0.01;
// After a pause (hidden page, busy thread) the figure moves on by one step only.
const MAX_STEP = 50;
const TURN_PER_MS = 0.00018;
const SWING_PER_MS = 0.003;
const SWING_AMPLITUDE = 0.36;

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

function pageDocument() {
  return globalThis.document;
}

/** The procedural standard texture on a new 64×64 canvas. */
export function defaultSkinTexture(document = pageDocument()) {
  const canvas = document.createElement('canvas');
  canvas.width = 64;
  canvas.height = 64;
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, 64, 64);
  for (const [colour, x, y, width, height] of DEFAULT_SKIN_RECTS) {
    ctx.fillStyle = colour;
    ctx.fillRect(x, y, width, height);
  }
  return canvas;
}

/** The face (and, with `hat`, the hat's front) of a texture scaled over the whole target. */
export function paintSkinHead(target, source, hat = true) {
  const ctx = target.getContext('2d');
  ctx.imageSmoothingEnabled = false;
  ctx.clearRect(0, 0, target.width, target.height);
  if (!source) return;
  ctx.drawImage(source, 8, 8, 8, 8, 0, 0, target.width, target.height);
  if (hat) ctx.drawImage(source, 40, 8, 8, 8, 0, 0, target.width, target.height);
}

export class SkinRenderer {
  constructor(canvas, options = {}) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.document = options.document ?? canvas.ownerDocument ?? pageDocument();
    this.Image = options.Image ?? globalThis.Image;
    this.requestAnimationFrame = options.requestAnimationFrame ?? ((callback) => globalThis.requestAnimationFrame(callback));
    this.cancelAnimationFrame = options.cancelAnimationFrame ?? ((id) => globalThis.cancelAnimationFrame(id));

    this.initialZoom = Math.min(ZOOM_MAX, 0.024 * canvas.height);
    this.angle = INITIAL_ANGLE;
    this.pitch = INITIAL_PITCH;
    this.zoom = this.initialZoom;
    this.drag = false;
    this.lastX = 0;
    this.lastY = 0;
    this.image = null;
    this.headLayerVisible = false;
    this.source = null;
    this.atlas = null;
    this.geometry = [];
    this.visibleFaces = [];
    this.model = 'default';
    this.frame = 0;
    this.active = false;
    this.phase = 0;
    this.loadSequence = 0;
    this.textureKey = null;
    this.loading = null;
    this.lastDrawAt = null;
    this.previousTime = null;
    this.dirty = false;
    // Reused every frame, like the face buffers.
    this.view = { angle: 0, pitch: 0, zoom: 0, swingAngle: 0, centerX: 0, centerY: 0 };

    this.tick = this.tick.bind(this);
    this.animate = this.requestDraw;
    this.bindInput();
  }

  bindInput() {
    const canvas = this.canvas;
    canvas.addEventListener('pointerdown', (event) => {
      this.drag = true;
      this.lastX = event.clientX;
      this.lastY = event.clientY;
      try {
        canvas.setPointerCapture(event.pointerId);
      } catch {
        // A pointer that is already gone cannot be captured; the drag still works.
      }
    });
    canvas.addEventListener('pointermove', (event) => {
      if (!this.drag) return;
      this.angle += 0.018 * (event.clientX - this.lastX);
      this.pitch = clamp(this.pitch + 0.012 * (event.clientY - this.lastY), PITCH_MIN, PITCH_MAX);
      this.lastX = event.clientX;
      this.lastY = event.clientY;
      this.requestDraw();
    });
    const endDrag = () => {
      this.drag = false;
    };
    canvas.addEventListener('pointerup', endDrag);
    canvas.addEventListener('pointercancel', endDrag);
    canvas.addEventListener('lostpointercapture', endDrag);
    canvas.addEventListener(
      'wheel',
      (event) => {
        event.preventDefault();
        this.zoom = clamp(this.zoom - 0.008 * event.deltaY, ZOOM_MIN, ZOOM_MAX);
        this.requestDraw();
      },
      { passive: false },
    );
    canvas.addEventListener('dblclick', () => {
      this.angle = INITIAL_ANGLE;
      this.pitch = INITIAL_PITCH;
      this.zoom = this.initialZoom;
      this.requestDraw();
    });
  }

  /** Shows the texture at `url`; model "default", "slim" or "auto" (detect). */
  load(url, model = 'default') {
    const key = JSON.stringify([url, model]);
    if (this.loading && this.loading.key === key) return this.loading.promise;
    const sequence = ++this.loadSequence;
    this.loading = null;
    if (this.textureKey === key) return Promise.resolve(true);
    const promise = this.loadTexture(url, model, key, sequence);
    const entry = { key, promise };
    this.loading = entry;
    const settle = () => {
      if (this.loading === entry) this.loading = null;
    };
    promise.then(settle, settle);
    return promise;
  }

  loadTexture(url, model, key, sequence) {
    return new Promise((resolve, reject) => {
      const image = new this.Image();
      image.crossOrigin = 'anonymous';
      image.onload = () => {
        if (sequence !== this.loadSequence) {
          resolve(false);
          return;
        }
        const width = image.naturalWidth;
        const height = image.naturalHeight;
        if (width !== 64 || (height !== 32 && height !== 64)) {
          reject(new Error(TEXTS.wrongSize));
          return;
        }
        try {
          const canvas = this.document.createElement('canvas');
          canvas.width = width;
          canvas.height = height;
          canvas.getContext('2d').drawImage(image, 0, 0);
          this.applySource(canvas, model);
          this.textureKey = key;
          resolve(true);
        } catch {
          reject(new Error(TEXTS.loadFailed));
        }
      };
      image.onerror = () => {
        if (sequence !== this.loadSequence) resolve(false);
        else reject(new Error(TEXTS.loadFailed));
      };
      image.src = url;
    });
  }

  loadDefault() {
    this.loadSequence++;
    this.loading = null;
    if (this.textureKey === 'default') return;
    this.applySource(defaultSkinTexture(this.document), 'default');
    this.textureKey = 'default';
  }

  clear() {
    this.loadSequence++;
    this.loading = null;
    this.textureKey = null;
    this.image = null;
    this.source = null;
    this.atlas = null;
    this.headLayerVisible = false;
    this.geometry = [];
    this.visibleFaces.length = 0;
    this.stop();
    this.ctx.setTransform(1, 0, 0, 1, 0, 0);
    this.ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
  }

  setActive(on) {
    const active = Boolean(on);
    if (active === this.active) return;
    this.active = active;
    if (active) {
      this.requestDraw();
    } else {
      this.drag = false;
      this.stop();
    }
  }

  drawHead(canvas) {
    paintSkinHead(canvas, this.source, this.headLayerVisible);
  }

  detectSlim() {
    return isSlimTexture(this.image);
  }

  applySource(canvas, model) {
    const width = canvas.width;
    const height = canvas.height;
    const image = canvas.getContext('2d').getImageData(0, 0, width, height);
    const slim = model === 'auto' ? isSlimTexture(image) : model === 'slim';
    const atlas = this.document.createElement('canvas');
    atlas.width = width;
    atlas.height = height * 6;
    const atlasCtx = atlas.getContext('2d');
    const shaded = atlasCtx.createImageData(width, height * 6);
    shaded.data.set(shadeAtlas(image));
    atlasCtx.putImageData(shaded, 0, 0);
    const headLayerVisible = isHeadLayerVisible(image);

    this.source = canvas;
    this.image = image;
    this.model = model === 'auto' ? (slim ? 'slim' : 'default') : model;
    this.atlas = atlas;
    this.headLayerVisible = headLayerVisible;
    this.geometry = buildGeometry(image, { slim, headLayerVisible });
    this.visibleFaces.length = 0;
    this.requestDraw();
  }

  draw() {
    const { canvas, ctx } = this;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    if (!this.image) return;
    const view = this.view;
    view.angle = this.angle;
    view.pitch = this.pitch;
    view.zoom = this.zoom;
    view.swingAngle = SWING_AMPLITUDE * Math.sin(this.phase);
    view.centerX = canvas.width / 2;
    view.centerY = canvas.height / 2 - 2;
    projectFaces(this.geometry, view, this.visibleFaces);
    ctx.imageSmoothingEnabled = false;
    for (const face of this.visibleFaces) this.paintFace(face);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
  }

  paintFace(face) {
    const p = face.projected;
    const a = (p[3] - p[0]) / face.width;
    const b = (p[4] - p[1]) / face.width;
    const c = (p[9] - p[0]) / face.height;
    const d = (p[10] - p[1]) / face.height;
    if (face.mirror) this.ctx.setTransform(-a, -b, c, d, p[3], p[4]);
    else this.ctx.setTransform(a, b, c, d, p[0], p[1]);
    this.ctx.drawImage(this.atlas, face.u, face.v, face.width, face.height, 0, 0, face.width, face.height);
  }

  requestDraw() {
    this.dirty = true;
    if (this.active && this.image && !this.frame) this.frame = this.requestAnimationFrame(this.tick);
  }

  tick(now) {
    this.frame = 0;
    if (!this.active || !this.image) return;
    const interval = this.drag ? DRAG_INTERVAL : IDLE_INTERVAL;
    const elapsed = this.lastDrawAt === null ? interval : now - this.lastDrawAt;
    if (this.dirty || elapsed + INTERVAL_TOLERANCE >= interval) this.advanceFrame(now, elapsed, interval);
    this.frame = this.requestAnimationFrame(this.tick);
  }

  advanceFrame(now, elapsed, interval) {
    const dt = this.previousTime === null ? 0 : Math.min(MAX_STEP, now - this.previousTime);
    if (!this.drag) this.angle += TURN_PER_MS * dt;
    this.phase += SWING_PER_MS * dt;
    if (this.dirty || this.lastDrawAt === null) this.lastDrawAt = now;
    else this.lastDrawAt += Math.floor((elapsed + INTERVAL_TOLERANCE) / interval) * interval;
    this.previousTime = now;
    this.dirty = false;
    this.draw();
  }

  stop() {
    if (this.frame) this.cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.previousTime = null;
    this.lastDrawAt = null;
  }
}
