// Fixture worlds: one folder per world under worlds/, one JSON file per area.
// A running stand-in keeps its own copy, which routes and the fixture control
// change; the files are never written.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { paintSkin } from './png.mjs';

export const WORLDS_DIR = join(dirname(fileURLToPath(import.meta.url)), 'worlds');
export const WORLD_NAMES = ['local', 'remote'];
export const AREAS = ['settings', 'builds', 'content', 'session', 'skins'];

export function loadWorld(name) {
  if (!WORLD_NAMES.includes(name)) throw new Error(`unknown world '${name}'`);
  return Object.fromEntries(AREAS.map((area) => [area, JSON.parse(readFileSync(join(WORLDS_DIR, name, `${area}.json`), 'utf8'))]));
}

// Replaces the named keys of each named area: {content: {servers: []}}.
export function swapParts(world, parts) {
  if (parts === null || typeof parts !== 'object' || Array.isArray(parts)) throw new Error('world parts must be an object');
  for (const [area, value] of Object.entries(parts)) {
    if (!AREAS.includes(area)) throw new Error(`unknown world area '${area}'`);
    if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error(`world area '${area}' must be an object`);
  }
  for (const [area, value] of Object.entries(parts)) Object.assign(world[area], structuredClone(value));
}

export const sha256Hex = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The textures a skins area describes, painted: name -> {png, sha256}. Kept
// while the descriptions stay the same.
export function createTextures() {
  let key = null;
  let painted = new Map();
  return (skins) => {
    const next = JSON.stringify(skins.textures ?? {});
    if (next !== key) {
      painted = new Map();
      for (const [name, colours] of Object.entries(skins.textures ?? {})) {
        const png = paintSkin(colours);
        painted.set(name, { png, sha256: sha256Hex(png) });
      }
      key = next;
    }
    return painted;
  };
}
