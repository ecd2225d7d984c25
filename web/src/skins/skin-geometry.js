// Everything of the skin figure that needs no canvas: box tables, face records,
// projection, culling and depth order, the slim and hat tests, the default
// texture's rectangles and the shading of the atlas copies. Pixels are plain
// {width, height, data} records with RGBA bytes, as getImageData gives them.

// Face order is also the order of the shaded copies in the atlas.
export const FACES = Object.freeze(['front', 'right', 'left', 'back', 'top', 'bottom']);
export const FACE_SHADES = Object.freeze([1, 0.72, 0.86, 0.62, 1.12, 0.52]);

const OVERLAY_GROWTH = 0.24;

// Procedural default texture: later rectangles paint over earlier ones.
export const DEFAULT_SKIN_RECTS = Object.freeze(
  [
    ['#b87955', 0, 0, 32, 16],
    ['#5a3524', 0, 0, 32, 4],
    ['#3b241a', 8, 8, 8, 3],
    ['#b87955', 8, 11, 8, 5],
    ['#f1f1f1', 9, 10, 2, 1],
    ['#f1f1f1', 14, 10, 2, 1],
    ['#4169a1', 10, 10, 1, 1],
    ['#4169a1', 14, 10, 1, 1],
    ['#6f3d2c', 11, 14, 4, 1],
    ['#38a7a3', 16, 16, 24, 16],
    ['#2b858d', 20, 28, 8, 4],
    ['#b87955', 40, 16, 16, 16],
    ['#2f497d', 0, 16, 16, 16],
    ['#b87955', 32, 48, 16, 16],
    ['#2f497d', 16, 48, 16, 16],
  ].map((rect) => Object.freeze(rect)),
);

// Region corners per face, in FACES order: front, right, left, back, top, bottom.
const regions = (top, bottom, right, front, left, back) => [front, right, left, back, top, bottom];

function box(x, y, z, w, h, d, swing, pivotY, faces, mirror = false) {
  return { x, y, z, w, h, d, swing, pivotY, pivotZ: 0, regions: faces, mirror };
}

// The inner box grown on every side; its regions keep the inner box's sizes.
function overlay(inner, faces) {
  const g = OVERLAY_GROWTH;
  return {
    ...inner,
    x: inner.x - g,
    y: inner.y - g,
    z: inner.z - g,
    w: inner.w + 2 * g,
    h: inner.h + 2 * g,
    d: inner.d + 2 * g,
    regions: faces,
    mirror: false,
    regionSize: { w: inner.w, h: inner.h, d: inner.d },
  };
}

/**
 * The figure's boxes in drawing-table order: twelve for a 64-row texture,
 * seven for a legacy one (the hat only with `hat`), whose left limbs mirror
 * the right limbs' regions.
 */
export function skinBoxes({ slim = false, legacy = false, hat = true } = {}) {
  const a = slim ? 3 : 4;
  const head = box(-4, -16, -4, 8, 8, 8, 0, 0, regions([8, 0], [16, 0], [0, 8], [8, 8], [16, 8], [24, 8]));
  const body = box(-4, -8, -2, 8, 12, 4, 0, 0, regions([20, 16], [28, 16], [16, 20], [20, 20], [28, 20], [32, 20]));
  const rightArm = slim
    ? box(-7.5, -8, -2, 3, 12, 4, 1, -8, regions([44, 16], [47, 16], [40, 20], [44, 20], [47, 20], [51, 20]))
    : box(-8, -8, -2, 4, 12, 4, 1, -8, regions([44, 16], [48, 16], [40, 20], [44, 20], [48, 20], [52, 20]));
  let leftArm;
  if (legacy) {
    leftArm = box(4, -8, -2, a, 12, 4, -1, -8, regions([44, 16], [48, 16], [48, 20], [44, 20], [40, 20], [52, 20]), true);
  } else if (slim) {
    leftArm = box(4, -8, -2, 3, 12, 4, -1, -8, regions([36, 48], [39, 48], [32, 52], [36, 52], [39, 52], [43, 52]));
  } else {
    leftArm = box(4, -8, -2, 4, 12, 4, -1, -8, regions([36, 48], [40, 48], [32, 52], [36, 52], [40, 52], [44, 52]));
  }
  const rightLeg = box(-4, 4, -2, 4, 12, 4, -1, 4, regions([4, 16], [8, 16], [0, 20], [4, 20], [8, 20], [12, 20]));
  const leftLeg = legacy
    ? box(0, 4, -2, 4, 12, 4, 1, 4, regions([4, 16], [8, 16], [8, 20], [4, 20], [0, 20], [12, 20]), true)
    : box(0, 4, -2, 4, 12, 4, 1, 4, regions([20, 48], [24, 48], [16, 52], [20, 52], [24, 52], [28, 52]));
  const boxes = [head, body, rightArm, leftArm, rightLeg, leftLeg];
  const hatBox = overlay(head, regions([40, 0], [48, 0], [32, 8], [40, 8], [48, 8], [56, 8]));
  if (legacy) {
    if (hat) boxes.push(hatBox);
    return boxes;
  }
  boxes.push(
    hatBox,
    overlay(body, regions([20, 32], [28, 32], [16, 36], [20, 36], [28, 36], [32, 36])),
    overlay(
      rightArm,
      slim
        ? regions([44, 32], [47, 32], [40, 36], [44, 36], [47, 36], [51, 36])
        : regions([44, 32], [48, 32], [40, 36], [44, 36], [48, 36], [52, 36]),
    ),
    overlay(
      leftArm,
      slim
        ? regions([52, 48], [55, 48], [48, 52], [52, 52], [55, 52], [59, 52])
        : regions([52, 48], [56, 48], [48, 52], [52, 52], [56, 52], [60, 52]),
    ),
    overlay(rightLeg, regions([4, 32], [8, 32], [0, 36], [4, 36], [8, 36], [12, 36])),
    overlay(leftLeg, regions([4, 48], [8, 48], [0, 52], [4, 52], [8, 52], [12, 52])),
  );
  return boxes;
}

// Four corners per face, in the order that fixes the texture axes
// (corner 0 to 1 is the texture's x axis, corner 0 to 3 its y axis).
function faceCorners(face, { x, y, z, w, h, d }) {
  const x1 = x + w;
  const y1 = y + h;
  const z1 = z + d;
  switch (face) {
    case 0:
      return [x, y, z, x1, y, z, x1, y1, z, x, y1, z];
    case 1:
      return [x, y, z1, x, y, z, x, y1, z, x, y1, z1];
    case 2:
      return [x1, y, z, x1, y, z1, x1, y1, z1, x1, y1, z];
    case 3:
      return [x1, y, z1, x, y, z1, x, y1, z1, x1, y1, z1];
    case 4:
      return [x, y, z1, x1, y, z1, x1, y, z, x, y, z];
    default:
      return [x, y1, z, x1, y1, z, x1, y1, z1, x, y1, z1];
  }
}

function regionSize(face, { w, h, d }) {
  if (face === 0 || face === 3) return [w, h];
  if (face === 1 || face === 2) return [d, h];
  return [w, d];
}

/** The six face records of one box, for a texture `textureHeight` rows high. */
export function boxFaces(b, textureHeight, boxIndex = 0) {
  const size = b.regionSize ?? b;
  return FACES.map((_, face) => {
    const [width, height] = regionSize(face, size);
    const [u, v] = b.regions[face];
    return {
      box: boxIndex,
      face,
      corners: new Float64Array(faceCorners(face, b)),
      projected: new Float64Array(12),
      swing: b.swing,
      pivotY: b.pivotY,
      pivotZ: b.pivotZ,
      u,
      v: v + face * textureHeight,
      row: v,
      mirror: b.mirror,
      width,
      height,
      depth: 0,
    };
  });
}

/** True when some pixel of the rectangle has an alpha other than 0. */
export function regionHasPixels(pixels, u, v, width, height) {
  const right = Math.min(pixels.width, u + width);
  const bottom = Math.min(pixels.height, v + height);
  const data = pixels.data;
  for (let row = Math.max(0, v); row < bottom; row++) {
    for (let column = Math.max(0, u); column < right; column++) {
      if (data[(row * pixels.width + column) * 4 + 3] !== 0) return true;
    }
  }
  return false;
}

/**
 * Face records of a texture: one per face of every box whose region holds a
 * pixel that is not fully transparent. `headLayerVisible` decides the hat of a
 * legacy texture.
 */
export function buildGeometry(pixels, { slim = false, headLayerVisible = true } = {}) {
  const legacy = pixels.height === 32;
  const geometry = [];
  skinBoxes({ slim, legacy, hat: headLayerVisible }).forEach((b, index) => {
    for (const record of boxFaces(b, pixels.height, index)) {
      if (regionHasPixels(pixels, record.u, record.row, record.width, record.height)) geometry.push(record);
    }
  });
  return geometry;
}

/**
 * Projects every face with the view, drops back faces and fills `visibleFaces`
 * (emptied first) with the rest, farthest first; equal depths keep geometry order.
 */
export function projectFaces(geometry, view, visibleFaces = []) {
  const { angle, pitch, zoom, swingAngle, centerX, centerY } = view;
  const cosA = Math.cos(angle);
  const sinA = Math.sin(angle);
  const cosP = Math.cos(pitch);
  const sinP = Math.sin(pitch);
  const cosS = Math.cos(swingAngle);
  const sinS = Math.sin(swingAngle);
  visibleFaces.length = 0;
  for (const record of geometry) {
    const { corners, projected, swing, pivotY, pivotZ } = record;
    let depthSum = 0;
    for (let i = 0; i < 12; i += 3) {
      const x = corners[i];
      let y = corners[i + 1];
      let z = corners[i + 2];
      if (swing !== 0) {
        const dy = y - pivotY;
        const dz = z - pivotZ;
        y = pivotY + dy * cosS - dz * sinS * swing;
        z = pivotZ + dy * sinS * swing + dz * cosS;
      }
      const x1 = x * cosA - z * sinA;
      const z1 = x * sinA + z * cosA;
      const depth = z1 * cosP + y * sinP;
      projected[i] = centerX + x1 * zoom;
      projected[i + 1] = centerY + (y * cosP - z1 * sinP) * zoom;
      projected[i + 2] = depth;
      depthSum += depth;
    }
    const cross =
      (projected[3] - projected[0]) * (projected[7] - projected[1]) -
      (projected[4] - projected[1]) * (projected[6] - projected[0]);
    if (cross <= 0) continue;
    record.depth = depthSum / 4;
    visibleFaces.push(record);
  }
  visibleFaces.sort(byDepth);
  return visibleFaces;
}

const byDepth = (a, b) => b.depth - a.depth;

function alphaAt(pixels, x, y) {
  return pixels.data[(y * pixels.width + x) * 4 + 3];
}

/** Slim arms: a 64-row texture whose four test pixels are fully transparent. */
export function isSlimTexture(pixels) {
  if (!pixels || pixels.height < 64) return false;
  return (
    alphaAt(pixels, 54, 20) === 0 &&
    alphaAt(pixels, 55, 20) === 0 &&
    alphaAt(pixels, 54, 31) === 0 &&
    alphaAt(pixels, 55, 31) === 0
  );
}

/**
 * The hat rule: always for a texture that is not 32 rows high; for a legacy
 * one only when its right half has a pixel with alpha below 128 (an opaque
 * right half is an old texture that never meant a hat).
 */
export function isHeadLayerVisible(pixels) {
  if (pixels.height !== 32) return true;
  for (let y = 0; y < 32; y++) {
    for (let x = 32; x < 64; x++) {
      if (alphaAt(pixels, x, y) < 128) return true;
    }
  }
  return false;
}

/** The six shaded copies of the texture, stacked: copy k is rows kH to kH + H - 1. */
export function shadeAtlas(pixels) {
  const source = pixels.data;
  const size = source.length;
  const out = new Uint8ClampedArray(size * FACE_SHADES.length);
  FACE_SHADES.forEach((factor, copy) => {
    const base = copy * size;
    for (let i = 0; i < size; i += 4) {
      out[base + i] = Math.min(255, Math.trunc(source[i] * factor));
      out[base + i + 1] = Math.min(255, Math.trunc(source[i + 1] * factor));
      out[base + i + 2] = Math.min(255, Math.trunc(source[i + 2] * factor));
      out[base + i + 3] = source[i + 3];
    }
  });
  return out;
}

/** The default texture's pixels, painted from the rectangle list without a canvas. */
export function defaultSkinPixels() {
  const width = 64;
  const height = 64;
  const data = new Uint8ClampedArray(width * height * 4);
  for (const [colour, x, y, w, h] of DEFAULT_SKIN_RECTS) {
    const value = Number.parseInt(colour.slice(1), 16);
    for (let row = y; row < y + h; row++) {
      for (let column = x; column < x + w; column++) {
        const at = (row * width + column) * 4;
        data[at] = value >> 16;
        data[at + 1] = (value >> 8) & 255;
        data[at + 2] = value & 255;
        data[at + 3] = 255;
      }
    }
  }
  return { width, height, data };
}
