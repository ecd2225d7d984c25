import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

function chunks(url) {
  const data = readFileSync(url);
  assert.deepEqual([...data.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
  const list = [];
  for (let at = 8; at < data.length; ) {
    const length = data.readUInt32BE(at);
    list.push({ type: data.toString('latin1', at + 4, at + 8), body: data.subarray(at + 8, at + 8 + length) });
    at += 12 + length;
  }
  return list;
}

const IMAGES = [
  ['../../../web/myrelbrook-logo.png', 256],
  ['../../../icons/32x32.png', 32],
  ['../../../icons/128x128.png', 128],
  ['../../../icons/128x128@2x.png', 256],
];

test('emblem images are 8-bit RGBA with gamma, chromaticity, 72 dpi and one text chunk', () => {
  for (const [path, size] of IMAGES) {
    const list = chunks(new URL(path, import.meta.url));
    const types = list.map((c) => c.type);
    const ihdr = list[0].body;
    assert.equal(list[0].type, 'IHDR', path);
    assert.equal(ihdr.readUInt32BE(0), size, path);
    assert.equal(ihdr.readUInt32BE(4), size, path);
    assert.equal(ihdr[8], 8, `${path} bit depth`);
    assert.equal(ihdr[9], 6, `${path} colour type RGBA`);
    assert.equal(ihdr[12], 0, `${path} not interlaced`);
    for (const type of ['gAMA', 'cHRM', 'pHYs']) assert.ok(types.includes(type), `${path} ${type}`);
    const phys = list.find((c) => c.type === 'pHYs').body;
    // 72 dots per inch is 2835 dots per metre.
    assert.deepEqual([phys.readUInt32BE(0), phys.readUInt32BE(4), phys[8]], [2835, 2835, 1], path);
    assert.equal(types.filter((t) => ['tEXt', 'zTXt', 'iTXt'].includes(t)).length, 1, `${path} text chunks`);
    assert.ok(!types.includes('tIME'), `${path} time chunk`);
    assert.equal(types.at(-1), 'IEND', path);
  }
});
