// A tiny PNG encoder (8-bit RGBA, no filter) and a painter of plain 64 x 64
// player skins, so the worlds can describe their textures by colours.
import zlib from 'node:zlib';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/** Encodes `rgba` (width * height * 4 bytes) as a PNG file. */
export function encodePng(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const rows = Buffer.alloc(height * (width * 4 + 1));
  for (let y = 0; y < height; y++) {
    rows[y * (width * 4 + 1)] = 0;
    Buffer.from(rgba.buffer, rgba.byteOffset + y * width * 4, width * 4).copy(rows, y * (width * 4 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** Width and height from a PNG's header, or null when it is not a PNG. */
export function pngSize(bytes) {
  const signature = '89504e470d0a1a0a';
  if (bytes.length < 24 || bytes.subarray(0, 8).toString('hex') !== signature) return null;
  if (bytes.subarray(12, 16).toString('latin1') !== 'IHDR') return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

function colour(text) {
  const m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(String(text ?? ''));
  if (!m) throw new Error(`bad colour ${text}`);
  const v = parseInt(m[1], 16);
  return [v >> 16, (v >> 8) & 0xff, v & 0xff, m[2] ? parseInt(m[2], 16) : 255];
}

/**
 * Paints a 64 x 64 skin from colours {skin, hair, eyes, shirt, pants, hat?}:
 * head, body, arms and legs in their texture regions, the outer layer
 * transparent unless `hat` is given; `slim` leaves the arms 3 pixels wide.
 */
export function paintSkin({ skin, hair, eyes, shirt, pants, hat = null, slim = false }) {
  const rgba = new Uint8Array(64 * 64 * 4);
  const fill = (x0, y0, w, h, c) => {
    const rgb = colour(c);
    for (let y = y0; y < y0 + h; y++) {
      for (let x = x0; x < x0 + w; x++) rgba.set(rgb, (y * 64 + x) * 4);
    }
  };
  const arm = slim ? 3 : 4;
  fill(0, 0, 32, 16, skin); // head, all faces
  fill(8, 0, 8, 8, hair); // top
  fill(0, 8, 32, 2, hair); // hair line around the head
  fill(9, 12, 2, 1, eyes);
  fill(13, 12, 2, 1, eyes);
  fill(16, 16, 24, 16, shirt); // body
  fill(40, 16, 8 + 2 * arm, 16, shirt); // right arm
  fill(40, 26, 8 + 2 * arm, 6, skin); // its hand
  fill(32, 48, 8 + 2 * arm, 16, shirt); // left arm
  fill(32, 58, 8 + 2 * arm, 6, skin);
  fill(0, 16, 16, 16, pants); // right leg
  fill(16, 48, 16, 16, pants); // left leg
  if (hat) fill(32, 0, 32, 16, hat);
  return encodePng(64, 64, rgba);
}
