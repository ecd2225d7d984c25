// Skin textures for the renderer and head tests, painted in code: every pixel
// is a function of its position, so each face of the figure looks different
// and a wrong region, mirror or shade shows in a picture.
import { createHash } from 'node:crypto';
import { encodePng } from './png.mjs';

function colourAt(x, y) {
  const checker = ((x >> 2) + (y >> 2)) % 2 === 0;
  return [40 + ((x * 3) % 200), 40 + ((y * 3) % 200), checker ? 210 : 90, 255];
}

function paint(width, height, alpha = () => 255) {
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      rgba.set(colourAt(x, y), at);
      rgba[at + 3] = alpha(x, y);
    }
  }
  return rgba;
}

const SLIM_TEST_PIXELS = new Set(['54,20', '55,20', '54,31', '55,31']);

/** name → {width, height, rgba, about}. */
export const SKIN_FIXTURES = {
  classic: { width: 64, height: 64, about: '64×64, every region opaque', alpha: () => 255 },
  slim: {
    width: 64,
    height: 64,
    about: '64×64, the four slim test pixels (54,20) (55,20) (54,31) (55,31) transparent',
    alpha: (x, y) => (SLIM_TEST_PIXELS.has(`${x},${y}`) ? 0 : 255),
  },
  legacy: { width: 64, height: 32, about: '64×32, right half opaque (no hat)', alpha: () => 255 },
  'legacy-hat': {
    width: 64,
    height: 32,
    about: '64×32, right half opaque but (63,31) at alpha 127 (hat shown)',
    alpha: (x, y) => (x === 63 && y === 31 ? 127 : 255),
  },
  small: { width: 32, height: 32, about: '32×32 (wrong size)', alpha: () => 255 },
  large: { width: 128, height: 128, about: '128×128 (wrong size)', alpha: () => 255 },
};

const cache = new Map();

/** The fixture's PNG bytes and their SHA-256 in lower-case hex. */
export function skinFixture(name) {
  if (!Object.hasOwn(SKIN_FIXTURES, name)) throw new Error(`unknown skin fixture ${name}`);
  if (!cache.has(name)) {
    const { width, height, alpha } = SKIN_FIXTURES[name];
    const png = encodePng(width, height, paint(width, height, alpha));
    cache.set(name, { name, width, height, png, sha256: createHash('sha256').update(png).digest('hex') });
  }
  return cache.get(name);
}

/** Every fixture, for look-ups by digest. */
export function skinFixtures() {
  return Object.keys(SKIN_FIXTURES).map(skinFixture);
}
