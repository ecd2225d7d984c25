// Settings records the interface tests put in place through /__test/fixture:
//   await standin.control('fixture', settingsVariant('beta'));
import { loadWorld } from './worlds.mjs';

const VARIANTS = {
  // Stored before the interface wrote "stable" back.
  beta: (record) => ({ ...record, launcherUpdateChannel: 'beta' }),
  // A record from before the heap limits were kept.
  'no-memory': (record) => {
    const { minMemoryMb, maxMemoryMb, ...rest } = record;
    return rest;
  },
  // Keys that are also names of a form's element collection.
  'extra-keys': (record) => ({ ...record, length: 3, item: 'x', namedItem: 'y' }),
};

export const SETTINGS_VARIANTS = Object.freeze(Object.keys(VARIANTS));

/** The fixture body that replaces the world's settings record with the variant (on top of `extra`). */
export function settingsVariant(name, { world = 'local', extra = {} } = {}) {
  if (!Object.hasOwn(VARIANTS, name)) throw new Error(`unknown settings variant '${name}'`);
  const record = VARIANTS[name](loadWorld(world).settings.settings);
  return { world: { settings: { settings: { ...record, ...extra } } } };
}
