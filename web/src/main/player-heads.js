// Small heads of the players list: the standard face at once, the real face
// when the player's texture arrives. The name lookup and the textures are cached.
import { createCommand, request as localRequest, routeUrl } from '../frame/local-api.js';
import { isHeadLayerVisible } from '../skins/skin-geometry.js';
import { defaultSkinTexture, paintSkinHead } from '../skins/skin-renderer.js';

const TEXTS = {
  wrongSize: 'Неподдерживаемый размер скина',
  loadFailed: 'Не удалось загрузить скин',
};

const NAME = /^[A-Za-z0-9_-]{3,16}$/;
const DIGEST = /^[a-f0-9]{64}$/;
export const MAX_LOOKUP_NAMES = 256;
export const LOOKUP_LIFETIME_MS = 60000;
export const TEXTURE_LIMIT = 128;
export const MAX_PARALLEL_TEXTURES = 4;
const HEAD_SIZE = 24;


/** The lookup key: the first 256 distinct valid names, sorted by code units, joined by ",". */
export function playerNamesKey(names) {
  const kept = [];
  const seen = new Set();
  for (const name of names) {
    if (typeof name !== 'string' || !NAME.test(name) || seen.has(name)) continue;
    seen.add(name);
    kept.push(name);
    if (kept.length === MAX_LOOKUP_NAMES) break;
  }
  // The default sort compares UTF-16 code units, so upper case comes first.
  return kept.sort().join(',');
}

/**
 * The digest the lookup reply gives for a player, or null. Only the reply's
 * own text properties count: a name such as "constructor" or "__proto__" must
 * not read what every object inherits.
 */
export function digestFor(reply, name) {
  if (reply === null || typeof reply !== 'object' || typeof name !== 'string' || !NAME.test(name)) return null;
  const descriptor = Object.getOwnPropertyDescriptor(reply, name.toLowerCase());
  if (!descriptor || typeof descriptor.value !== 'string') return null;
  return DIGEST.test(descriptor.value) ? descriptor.value : null;
}

function attempt(start) {
  try {
    return Promise.resolve(start());
  } catch (error) {
    return Promise.reject(error);
  }
}

/** One cached name lookup, shared while pending and for 60 s after it was sent; failures are dropped. */
export class LookupCache {
  constructor(now = Date.now) {
    this.now = now;
    this.entry = null;
  }

  get(key, send) {
    const now = this.now();
    if (this.entry && this.entry.key === key && this.entry.expires > now) return this.entry.pending;
    const pending = attempt(send);
    this.entry = { key, pending, expires: now + LOOKUP_LIFETIME_MS };
    pending.catch(() => {
      if (this.entry && this.entry.pending === pending) this.entry = null;
    });
    return pending;
  }
}

/** Texture promises by digest, in insertion order; a hit does not renew its place, a failure is removed. */
export class TextureCache {
  constructor(limit = TEXTURE_LIMIT) {
    this.limit = limit;
    this.entries = new Map();
  }

  get size() {
    return this.entries.size;
  }

  has(digest) {
    return this.entries.has(digest);
  }

  get(digest, load) {
    const cached = this.entries.get(digest);
    if (cached) return cached;
    const promise = attempt(() => load(digest));
    this.entries.set(digest, promise);
    while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value);
    promise.catch(() => {
      if (this.entries.get(digest) === promise) this.entries.delete(digest);
    });
    return promise;
  }
}

export class PlayerHeadLoader {
  constructor(options = {}) {
    this.document = options.document ?? globalThis.document;
    this.Image = options.Image ?? globalThis.Image;
    this.request = options.request ?? localRequest;
    this.command = createCommand(this.request);
    this.now = options.now ?? (() => Date.now());
    this.textures = new TextureCache(TEXTURE_LIMIT);
    this.metadata = new LookupCache(this.now);
    this.defaultSkin = null;
    this.generation = 0;
  }

  /** A 24×24 head showing the standard face without the hat. */
  create() {
    const canvas = this.document.createElement('canvas');
    canvas.width = HEAD_SIZE;
    canvas.height = HEAD_SIZE;
    canvas.className = 'player-head';
    canvas.setAttribute('aria-hidden', 'true');
    if (!this.defaultSkin) this.defaultSkin = defaultSkinTexture(this.document);
    paintSkinHead(canvas, this.defaultSkin, false);
    return canvas;
  }

  /** Paints the real faces of `entries` ({name, canvas}); settles when done or superseded, never rejects. */
  async update(entries) {
    const generation = ++this.generation;
    try {
      const list = Array.isArray(entries) ? entries.filter((entry) => entry && entry.canvas) : [];
      const reply = await this.loadMetadata(list.map((entry) => entry.name));
      let next = 0;
      const worker = async () => {
        while (generation === this.generation && next < list.length) {
          const entry = list[next++];
          const digest = digestFor(reply, entry.name);
          if (!digest) continue;
          let texture;
          try {
            texture = await this.loadTexture(digest);
          } catch {
            continue; // the default face stays
          }
          if (generation !== this.generation) return;
          paintSkinHead(entry.canvas, texture.source, texture.outerLayer);
        }
      };
      const workers = [];
      for (let i = 0; i < Math.min(MAX_PARALLEL_TEXTURES, list.length); i++) workers.push(worker());
      await Promise.all(workers);
    } catch {
      // A failed lookup or paint leaves the default faces.
    }
  }

  cancel() {
    this.generation++;
  }

  loadMetadata(names) {
    const key = playerNamesKey(names);
    if (key === '') return Promise.resolve({});
    return this.metadata.get(key, () => this.command('playerSkins', { query: { names: key } }));
  }

  loadTexture(sha256) {
    return this.textures.get(sha256, () => this.loadImage(sha256));
  }

  loadImage(sha256) {
    return new Promise((resolve, reject) => {
      const image = new this.Image();
      image.onload = () => {
        const width = image.naturalWidth;
        const height = image.naturalHeight;
        if (width !== 64 || (height !== 32 && height !== 64)) {
          reject(new Error(TEXTS.wrongSize));
          return;
        }
        try {
          const source = this.document.createElement('canvas');
          source.width = 64;
          source.height = height;
          const ctx = source.getContext('2d');
          ctx.drawImage(image, 0, 0);
          resolve({ source, outerLayer: isHeadLayerVisible(ctx.getImageData(0, 0, 64, height)) });
        } catch {
          reject(new Error(TEXTS.loadFailed));
        }
      };
      image.onerror = () => reject(new Error(TEXTS.loadFailed));
      image.src = routeUrl('playerSkinImage', { sha256 });
    });
  }
}

/** The loader as the players overlay takes it: only `create`, `update` and `cancel`. */
export function createPlayerHeadLoader(options = {}) {
  const loader = new PlayerHeadLoader(options);
  return {
    create: () => loader.create(),
    update: (entries) => loader.update(entries),
    cancel: () => loader.cancel(),
  };
}
