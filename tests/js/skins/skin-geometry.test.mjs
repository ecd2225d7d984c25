import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEFAULT_SKIN_RECTS,
  FACES,
  boxFaces,
  buildGeometry,
  defaultSkinPixels,
  isHeadLayerVisible,
  isSlimTexture,
  projectFaces,
  shadeAtlas,
  skinBoxes,
} from '../../../web/src/skins/skin-geometry.js';
import { texture } from '../fake-canvas.mjs';

const OPAQUE = () => [90, 120, 150, 255];
const face = (name) => FACES.indexOf(name);
const boxesOf = (geometry) => new Set(geometry.map((record) => record.box));
const region = (record) => [record.u, record.row, record.width, record.height];

// A 64-row texture with the slim test pixels set to the given alphas.
function withTestPixels(alphas) {
  const at = new Map([
    ['54,20', alphas[0]],
    ['55,20', alphas[1]],
    ['54,31', alphas[2]],
    ['55,31', alphas[3]],
  ]);
  return texture(64, 64, (x, y) => [90, 120, 150, at.get(`${x},${y}`) ?? 255]);
}

// A 64×32 texture whose right half is opaque except for the listed pixels.
function legacyWith(exceptions = {}) {
  return texture(64, 32, (x, y) => [90, 120, 150, exceptions[`${x},${y}`] ?? 255]);
}

test('geometry of an opaque 64×64 texture: twelve boxes of six faces', () => {
  for (const slim of [false, true]) {
    const geometry = buildGeometry(texture(64, 64, OPAQUE), { slim });
    assert.equal(geometry.length, 72, slim ? 'slim' : 'classic');
    assert.equal(boxesOf(geometry).size, 12);
    for (const record of geometry) {
      assert.equal(record.v, record.row + record.face * 64, 'v points into the shaded copy of its face');
      assert.equal(record.corners.length, 12);
      assert.equal(record.projected.length, 12);
    }
  }
});

test('legacy texture: at most seven boxes, left limbs mirror the right limbs', () => {
  const swapped = (name) => (name === 'left' ? 'right' : name === 'right' ? 'left' : name);
  // The legacy rows name the classic arm's regions, whatever the model.
  for (const slim of [false]) {
    const geometry = buildGeometry(legacyWith({ '40,0': 127 }), { slim, headLayerVisible: true });
    assert.equal(boxesOf(geometry).size, 7);
    assert.ok(geometry.length <= 42);
    const faces = (box) => geometry.filter((record) => record.box === box);
    // Boxes in table order: head, body, right arm, left arm, right leg, left leg, hat.
    for (const [right, left] of [
      [2, 3],
      [4, 5],
    ]) {
      for (const record of faces(left)) {
        const partner = faces(right).find((r) => r.face === face(swapped(FACES[record.face])));
        assert.equal(record.mirror, true);
        assert.deepEqual([record.u, record.row], [partner.u, partner.row], `${FACES[record.face]} of box ${left}`);
      }
      assert.ok(faces(right).every((record) => !record.mirror));
    }
  }
});

test('fully transparent regions give no face', () => {
  const headFront = (x, y) => x >= 8 && x < 16 && y >= 8 && y < 16;
  const hatFront = (x, y) => x >= 40 && x < 48 && y >= 8 && y < 16;
  const cases = [
    ['head front', headFront, 0, face('front')],
    ['hat front', hatFront, 6, face('front')],
  ];
  for (const [name, hole, box, missing] of cases) {
    const geometry = buildGeometry(texture(64, 64, (x, y) => [1, 2, 3, hole(x, y) ? 0 : 255]));
    assert.equal(geometry.length, 71, name);
    assert.equal(geometry.some((record) => record.box === box && record.face === missing), false, name);
  }
  // Only the default texture's base regions are painted: no overlay face at all.
  const standard = buildGeometry(defaultSkinPixels());
  assert.equal(standard.length, 36);
  assert.ok(standard.every((record) => record.box < 6));
  assert.equal(buildGeometry(texture(64, 64, () => [0, 0, 0, 0])).length, 0);
});

test('legacy hat box exists exactly when the hat rule holds', () => {
  const cases = [
    ['opaque right half', legacyWith(), false],
    ['one pixel of alpha 127', legacyWith({ '63,31': 127 }), true],
    ['transparent right half', texture(64, 32, (x) => [9, 9, 9, x >= 32 ? 0 : 255]), true],
  ];
  for (const [name, pixels, hat] of cases) {
    const headLayerVisible = isHeadLayerVisible(pixels);
    assert.equal(headLayerVisible, hat, name);
    const geometry = buildGeometry(pixels, { headLayerVisible });
    const hatFaces = geometry.filter((record) => record.box === 6).length;
    // A transparent right half lets the rule hold but leaves the hat regions empty.
    const expected = !hat ? 0 : name === 'transparent right half' ? 0 : 6;
    assert.equal(hatFaces, expected, name);
    assert.equal(skinBoxes({ legacy: true, hat: headLayerVisible }).length, hat ? 7 : 6, name);
  }
});

test('slim test and hat rule', () => {
  const rows = [
    ['four test pixels at alpha 0', withTestPixels([0, 0, 0, 0]), true, true],
    ['(54, 20) at alpha 1', withTestPixels([1, 0, 0, 0]), false, true],
    ['(55, 20) at alpha 1', withTestPixels([0, 1, 0, 0]), false, true],
    ['(54, 31) at alpha 1', withTestPixels([0, 0, 1, 0]), false, true],
    ['(55, 31) at alpha 1', withTestPixels([0, 0, 0, 1]), false, true],
    ['opaque 64×64', texture(64, 64, OPAQUE), false, true],
    ['64×32 with the slim test pixels transparent', legacyWith({ '0,0': 0, '54,20': 0, '55,20': 0, '54,31': 0, '55,31': 0 }), false, true],
    ['64×32, opaque right half', legacyWith(), false, false],
    ['64×32, alpha 128 in the right half', legacyWith({ '32,0': 128 }), false, false],
    ['64×32, one pixel alpha 127 in the right half', legacyWith({ '50,17': 127 }), false, true],
    ['64×32, alpha 0 only in the left half', legacyWith({ '31,0': 0 }), false, false],
    ['32×32', texture(32, 32, OPAQUE), false, false],
    ['128×128', texture(128, 128, OPAQUE), false, true],
    ['64×16', texture(64, 16, OPAQUE), false, true],
    ['64×48', texture(64, 48, OPAQUE), false, true],
  ];
  for (const [name, pixels, slim, hat] of rows) {
    assert.equal(isSlimTexture(pixels), slim, `slim: ${name}`);
    assert.equal(isHeadLayerVisible(pixels), hat, `hat: ${name}`);
  }
  assert.equal(isSlimTexture(null), false);
});

const CUBE = {
  x: -1,
  y: -1,
  z: -1,
  w: 2,
  h: 2,
  d: 2,
  swing: 0,
  pivotY: 0,
  pivotZ: 0,
  mirror: false,
  regions: FACES.map(() => [0, 0]),
};
const VIEW = { angle: 0, pitch: 0, zoom: 10, swingAngle: 0, centerX: 100, centerY: 100 };
const SQUARE = [90, 90, -1, 110, 90, -1, 110, 110, -1, 90, 110, -1];

test('projection of a cube', () => {
  const cases = [
    // Turned a quarter: screen x = -z, depth = x; only the right face looks at the viewer.
    ['quarter turn', {}, { angle: Math.PI / 2 }, 'right', [90, 90, -1, 110, 90, -1, 110, 110, -1, 90, 110, -1]],
    // Seen from straight above: screen y = -z, depth = y.
    ['from above', {}, { pitch: Math.PI / 2 }, 'top', [90, 90, -1, 110, 90, -1, 110, 110, -1, 90, 110, -1]],
    // A forward swing of a quarter turn brings the top face to the front.
    ['forward swing', { swing: 1 }, { swingAngle: Math.PI / 2 }, 'top', SQUARE],
    ['backward swing', { swing: -1 }, { swingAngle: Math.PI / 2 }, 'bottom', SQUARE],
    ['swing about a pivot', { swing: 1, pivotY: -1, pivotZ: -1 }, { swingAngle: Math.PI / 2 }, 'top', [
      90, 70, -1, 110, 70, -1, 110, 90, -1, 90, 90, -1,
    ]],
  ];
  for (const [name, boxChanges, viewChanges, visible, corners] of cases) {
    const faces = boxFaces({ ...CUBE, ...boxChanges }, 64);
    const shown = projectFaces(faces, { ...VIEW, ...viewChanges });
    assert.deepEqual(
      shown.map((record) => FACES[record.face]),
      [visible],
      name,
    );
    [...shown[0].projected].forEach((value, i) => assert.ok(Math.abs(value - corners[i]) < 1e-9, `${name}: ${i}`));
  }
});

test('the initial view shows the front, the left side and the bottom', () => {
  const faces = boxFaces(CUBE, 64);
  const shown = projectFaces(faces, { ...VIEW, angle: -0.45, pitch: -0.12, swingAngle: 0.2 });
  assert.deepEqual(shown.map((record) => FACES[record.face]).sort(), ['bottom', 'front', 'left']);
});

test('depth order: farthest first, equal depths in geometry order', () => {
  const geometry = [...boxFaces(CUBE, 64), ...boxFaces(CUBE, 64)];
  geometry.forEach((record, index) => (record.order = index));
  const list = [];
  const shown = projectFaces(geometry, { ...VIEW, angle: 0.7, pitch: 0.3 }, list);
  assert.equal(shown, list, 'the given list is filled');
  assert.equal(shown.length, 6);
  for (let i = 1; i < shown.length; i++) {
    assert.ok(shown[i - 1].depth >= shown[i].depth, 'largest depth first');
    if (shown[i - 1].depth === shown[i].depth) assert.ok(shown[i - 1].order < shown[i].order, 'stable');
  }
  for (let i = 0; i < shown.length; i += 2) {
    assert.equal(shown[i].depth, shown[i + 1].depth);
    assert.equal(shown[i].face, shown[i + 1].face);
  }
  // A second pass empties the list before filling it again.
  projectFaces(geometry, { ...VIEW, angle: 0.7, pitch: 0.3 }, list);
  assert.equal(list.length, 6);
});

test('overlay boxes grow by 0.24 and keep the inner region sizes', () => {
  const [head, , rightArm] = skinBoxes({ slim: true });
  const hat = skinBoxes({ slim: true })[6];
  assert.deepEqual([hat.x, hat.y, hat.z, hat.w, hat.h, hat.d], [-4.24, -16.24, -4.24, 8.48, 8.48, 8.48]);
  const hatFaces = boxFaces(hat, 64);
  assert.deepEqual(hatFaces.map(region), [
    [40, 8, 8, 8],
    [32, 8, 8, 8],
    [48, 8, 8, 8],
    [56, 8, 8, 8],
    [40, 0, 8, 8],
    [48, 0, 8, 8],
  ]);
  assert.equal(head.swing, 0);
  assert.deepEqual([rightArm.x, rightArm.w, rightArm.swing, rightArm.pivotY], [-7.5, 3, 1, -8]);
  const sleeve = boxFaces(skinBoxes({ slim: true })[8], 64);
  assert.deepEqual(sleeve.map(region)[face('back')], [51, 36, 3, 12]);
});

test('shaded atlas copies: channels scaled, capped at 255 and truncated, alpha kept', () => {
  const pixels = { width: 2, height: 1, data: new Uint8ClampedArray([250, 100, 7, 200, 1, 2, 3, 0]) };
  const atlas = shadeAtlas(pixels);
  assert.equal(atlas.length, 8 * 6);
  const copy = (k) => [...atlas.subarray(k * 8, k * 8 + 8)];
  assert.deepEqual(copy(0), [250, 100, 7, 200, 1, 2, 3, 0]);
  assert.deepEqual(copy(1), [180, 72, 5, 200, 0, 1, 2, 0]);
  assert.deepEqual(copy(2), [215, 86, 6, 200, 0, 1, 2, 0]);
  assert.deepEqual(copy(3), [155, 62, 4, 200, 0, 1, 1, 0]);
  assert.deepEqual(copy(4), [255, 112, 7, 200, 1, 2, 3, 0]);
  assert.deepEqual(copy(5), [130, 52, 3, 200, 0, 1, 1, 0]);
});

test('default texture rectangles', () => {
  assert.equal(DEFAULT_SKIN_RECTS.length, 15);
  const pixels = defaultSkinPixels();
  const rgb = (x, y) => {
    const at = (y * 64 + x) * 4;
    return '#' + [...pixels.data.subarray(at, at + 3)].map((v) => v.toString(16).padStart(2, '0')).join('');
  };
  const cases = [
    [0, 0, '#5a3524'],
    [9, 10, '#f1f1f1'],
    [10, 10, '#4169a1'],
    [14, 10, '#4169a1'],
    [15, 10, '#f1f1f1'],
    [12, 14, '#6f3d2c'],
    [8, 8, '#3b241a'],
    [20, 28, '#2b858d'],
    [0, 20, '#2f497d'],
    [40, 20, '#b87955'],
  ];
  for (const [x, y, colour] of cases) assert.equal(rgb(x, y), colour, `${x},${y}`);
  assert.equal(pixels.data[(8 * 64 + 40) * 4 + 3], 0, 'the hat region is transparent');
});
