// Builds ("profiles"): the list, optional groups, install steps, launch and
// the JVM argument preview. Install steps finish at once; their events are
// the tests' to send.
import { fail, ok } from './common.mjs';

const NOT_FOUND = () => fail(404, 'Сборка не найдена', { code: 'PROFILE_NOT_FOUND' });

export function createBuildRoutes(ctx) {
  const builds = () => ctx.world().builds.profiles;
  // Runs `handler(build)` for the build the path names.
  const withBuild = (handler) => (request) => {
    const build = builds().find((b) => b.id === request.params.profileId);
    return build ? handler(build, request) : NOT_FOUND();
  };
  const installed = (build) => {
    build.status = { ready: build.status.total, total: build.status.total };
    build.runtime = { installed: true, ready: true };
  };
  const lines = (text) => String(text ?? '').split('\n').map((l) => l.trim()).filter(Boolean);

  return {
    'GET /api/profiles': () => ok(builds()),

    'PUT /api/profiles/:profileId/options': withBuild((build, { json }) => {
      const allowed = new Set(build.optionalGroups.filter((g) => g.allowed).map((g) => g.id));
      const selected = Array.isArray(json?.selected) ? json.selected : [];
      build.selectedOptional = [...new Set(selected.filter((id) => allowed.has(id)))];
      return ok({});
    }),

    'POST /api/profiles/:profileId/check': withBuild((build) => ok(build.status)),

    'POST /api/profiles/:profileId/repair': withBuild((build) => {
      installed(build);
      return ok(build.status);
    }),

    'POST /api/profiles/:profileId/runtime': withBuild((build) => {
      build.runtime = { installed: true, ready: true };
      return ok({});
    }),

    'POST /api/profiles/:profileId/clean-install': withBuild((build) => {
      installed(build);
      return ok({});
    }),

    'POST /api/profiles/:profileId/launch': withBuild((build) => {
      if (build.unavailable) return fail(409, 'Сборка недоступна', { code: 'PROFILE_NOT_READY' });
      return ok({}, 202);
    }),

    'GET /api/profiles/:profileId/launch-command': withBuild((build) => {
      const s = ctx.world().settings.settings;
      return ok({ command: [ctx.world().settings.javaPath, `-Xmx${s.maxMemoryMb}M`, '-cp', `${build.id}.jar`, 'net.minecraft.client.main.Main'] });
    }),

    'POST /api/profiles/:profileId/jvm-arguments': withBuild((build, { json }) => {
      const min = Number(json?.minMemoryMb) || 0;
      const max = Number(json?.maxMemoryMb) || 0;
      const javaPath = typeof json?.javaPath === 'string' && json.javaPath ? json.javaPath : ctx.world().settings.javaPath;
      const own = lines(json?.customJvmArguments);
      const base = [`-Xms${min}M`, `-Xmx${max}M`, '-XX:+UseG1GC', ...own];
      const complete = Boolean(build.runtime?.installed ?? build.runtime?.ready);
      const rest = complete
        ? [`-Djava.library.path=${json?.gameRoot ?? ''}/versions/${build.minecraft.version}/natives`, '-cp', `${build.id}.jar`]
        : [];
      return ok({ arguments: [...base, ...rest], complete, javaPath });
    }),

    'POST /api/profiles/:profileId/open-folder': withBuild(() => ok({})),

    'POST /api/profiles/:profileId/open-logs': withBuild(() => ok({})),
  };
}
