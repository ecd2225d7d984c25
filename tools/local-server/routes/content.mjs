// Content: news, servers with their players, the game access.
import { ok } from './common.mjs';

export function createContentRoutes(ctx) {
  return {
    'GET /api/content': () => ok(ctx.world().content),
  };
}
