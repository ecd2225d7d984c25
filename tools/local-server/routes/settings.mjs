// Settings (the full record and its global part), the
// launcher's log folder and the Discord status.
import { ok } from './common.mjs';

const GLOBAL_KEYS = ['discordPresence', 'launcherUpdateChannel', 'uiUpdateChannel'];

export function createSettingsRoutes(ctx) {
  const area = () => ctx.world().settings;
  // Only the record's own keys are kept, as a real store would.
  const known = (json) =>
    Object.fromEntries(
      Object.entries(json && typeof json === 'object' && !Array.isArray(json) ? json : {}).filter(
        ([k]) => k in area().settings || k === 'customJvmArguments',
      ),
    );

  return {
    'GET /api/settings': () => ok(area().settings),

    'PUT /api/settings': ({ json }) => {
      area().settings = { ...area().settings, ...known(json) };
      return ok(area().settings);
    },

    'GET /api/settings/global': () => ok(Object.fromEntries(GLOBAL_KEYS.map((k) => [k, area().settings[k]]))),

    'PUT /api/settings/global': ({ json }) => {
      const changes = Object.fromEntries(Object.entries(known(json)).filter(([k]) => GLOBAL_KEYS.includes(k)));
      area().settings = { ...area().settings, ...changes };
      return ok({});
    },

    'POST /api/logs/open-folder': () => ok({}),

    'GET /api/discord-presence': () => ok(area().presence),
  };
}
