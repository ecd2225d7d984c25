// The stand-in's HTTP API: one handler table per area, merged into one table
// keyed "METHOD /path" (with `:name` parameters) that covers the route table
// exactly. A handler gets {params, json, body, query, headers} and answers a
// reply {status, body} (or raw, contentType, versionHeader, delayMs, headers;
// {stream: true} hands the request to the event stream).
import { ROUTE_TABLE, createLookup, routeKey } from './route-table.mjs';
import { createBuildRoutes } from './routes/builds.mjs';
import { createContentRoutes } from './routes/content.mjs';
import { createMicrosoftRoutes } from './routes/microsoft.mjs';
import { createSessionRoutes } from './routes/session.mjs';
import { createSettingsRoutes } from './routes/settings.mjs';
import { createSkinRoutes } from './routes/skins.mjs';
import { createUiRoutes } from './routes/ui.mjs';

// Routes the desktop shell itself calls.
export const nativeRoutes = new Set([
  'GET /api/health',
  'GET /api/ui/startup-status',
  'POST /api/ui/fail-startup',
  'POST /api/ui/reject',
  'POST /api/ui/use-installed',
  'POST /api/launcher-update/claim',
  'POST /api/launcher-update/release',
]);

const AREAS = [createUiRoutes, createSessionRoutes, createMicrosoftRoutes, createSettingsRoutes, createBuildRoutes, createContentRoutes, createSkinRoutes];

export function createRoutes(ctx) {
  const handlers = {};
  for (const area of AREAS) {
    for (const [key, handler] of Object.entries(area(ctx))) {
      if (key in handlers) throw new Error(`route ${key} answered twice`);
      handlers[key] = handler;
    }
  }
  const keys = Object.values(ROUTE_TABLE).map(routeKey);
  const missing = keys.filter((k) => !(k in handlers));
  const extra = Object.keys(handlers).filter((k) => !keys.includes(k));
  if (missing.length || extra.length) throw new Error(`route table mismatch: missing ${missing}, extra ${extra}`);
  return { handlers, lookup: createLookup(keys) };
}
