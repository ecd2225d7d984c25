// Skins: the account's own skin (record, upload, removal, image) and the
// player skins by name and digest. Images are the world's painted textures,
// the skin fixtures and uploads of this run.
import { sha256Hex } from '../worlds.mjs';
import { pngSize } from '../png.mjs';
import { skinFixture, skinFixtures } from '../skin-fixtures.mjs';
import { AUTH_REQUIRED, fail, needsUser, ok } from './common.mjs';

const png = (bytes) => ({ status: 200, raw: bytes, contentType: 'image/png', headers: { 'cache-control': 'no-store' } });
const NO_IMAGE = () => fail(404, 'Скин не найден', { code: 'SKIN_NOT_FOUND' });

function skinFixtureOrNull(name) {
  try {
    return skinFixture(name);
  } catch {
    return null;
  }
}

export function createSkinRoutes(ctx) {
  const uploads = new Map();
  const area = () => ctx.world().skins;
  const painted = () => ctx.textures(area());
  const imageOf = (sha256) =>
    uploads.get(sha256) ??
    [...painted().values(), ...skinFixtures()].find((t) => t.sha256 === sha256)?.png ??
    null;
  // A texture of the world, or a fixture named "fixture:<name>".
  const textureNamed = (name) => {
    if (typeof name !== 'string') return null;
    const fixture = /^fixture:(.+)$/.exec(name)?.[1];
    if (fixture) return skinFixtureOrNull(fixture);
    return painted().get(name) ?? null;
  };

  // The world names its skin by texture ({texture, model}); an upload by digest.
  const record = () => {
    const skin = area().skin;
    if (!skin) return null;
    const sha256 = skin.sha256 ?? textureNamed(skin.texture)?.sha256 ?? '';
    return { url: '/api/account/skin.png', sha256, model: skin.model === 'slim' ? 'slim' : 'default' };
  };

  const guarded = (handler) => (request) => (needsUser(ctx.world()) ? AUTH_REQUIRED() : handler(request));

  return {
    'GET /api/account/skin': guarded(() => ok(record())),

    'PUT /api/account/skin': guarded(({ body, headers }) => {
      const model = headers['x-skin-model'];
      if (model !== 'default' && model !== 'slim') return fail(400, 'Неизвестная модель скина', { code: 'INVALID_SKIN_MODEL' });
      const size = pngSize(body);
      if (!size) return fail(400, 'Файл скина должен быть PNG', { code: 'INVALID_SKIN' });
      if (size.width !== 64 || (size.height !== 64 && size.height !== 32)) {
        return fail(400, 'Неподдерживаемый размер скина', { code: 'INVALID_SKIN' });
      }
      const sha256 = sha256Hex(body);
      uploads.set(sha256, Buffer.from(body));
      area().skin = { sha256, model };
      return ok(record());
    }),

    'DELETE /api/account/skin': guarded(() => {
      area().skin = null;
      return ok({});
    }),

    'GET /api/account/skin.png': guarded(() => {
      const skin = record();
      const image = skin ? imageOf(skin.sha256) : null;
      return image ? png(image) : NO_IMAGE();
    }),

    'GET /api/player-skins': ({ query }) => {
      const names = (new URLSearchParams(query).get('names') ?? '').split(',').filter(Boolean);
      const known = new Map(Object.entries(area().players ?? {}).map(([name, texture]) => [name.toLowerCase(), texture]));
      const reply = {};
      for (const name of names) {
        const texture = textureNamed(known.get(name.toLowerCase()));
        if (texture) reply[name.toLowerCase()] = texture.sha256;
      }
      return ok(reply);
    },

    'GET /api/player-skins/:sha256.png': ({ params }) => {
      const image = /^[a-f0-9]{64}$/.test(params.sha256) ? imageOf(params.sha256) : null;
      return image ? png(image) : NO_IMAGE();
    },
  };
}
