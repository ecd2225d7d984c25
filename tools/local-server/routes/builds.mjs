// Builds ("profiles"): the list, optional groups, install steps, launch and
// the JVM argument preview. Install steps finish at once; each sends a start
// event, a few progress events and a complete event of a fresh operation id
// on the open event streams before it answers.
import { fail, ok } from './common.mjs';

const NOT_FOUND = () => fail(404, 'Сборка не найдена', { code: 'PROFILE_NOT_FOUND' });

export function createBuildRoutes(ctx) {
  const builds = () => ctx.world().builds.profiles;
  // Runs `handler(build)` for the build the path names.
  const withBuild = (handler) => (request) => {
    const build = builds().find((b) => b.id === request.params.profileId);
    return build ? handler(build, request) : NOT_FOUND();
  };
  let operations = 0;
  // One burst of the operation's events: start, progress, complete.
  const report = (kind, build, progress) => {
    operations += 1;
    const base = { profileId: build.id, operationId: `op-${operations}` };
    ctx.emit?.([
      { type: `${kind}-start`, ...base },
      ...progress.map((event) => ({ type: `${kind}-progress`, ...base, ...event })),
      { type: `${kind}-complete`, ...base },
    ]);
  };
  const repairProgress = (build) => {
    const total = build.status.total;
    return [
      { phase: 'checking', completed: Math.floor(total / 2), total },
      { phase: 'checking', completed: total, total },
      { phase: 'downloading', completed: 3, total: 10, path: 'mods/example-mod.jar', bytes: 1536, totalBytes: 10240, bytesPerSecond: 2048 },
    ];
  };
  const runtimeProgress = () => [
    { phase: 'metadata' },
    { phase: 'client', path: 'versions/client.jar', bytes: 524288, totalBytes: 1048576, bytesPerSecond: 262144 },
    { phase: 'assets', completed: 40, total: 80 },
  ];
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
      report('repair', build, repairProgress(build));
      build.status = { ready: build.status.total, total: build.status.total };
      return ok(build.status);
    }),

    'POST /api/profiles/:profileId/runtime': withBuild((build) => {
      report('runtime', build, runtimeProgress());
      build.runtime = { installed: true, ready: true };
      return ok({});
    }),

    'POST /api/profiles/:profileId/clean-install': withBuild((build) => {
      report('clean-install', build, [{ phase: 'cleaning', completed: 1, total: 2, path: 'mods' }]);
      build.runtime = { ...build.runtime, ready: false };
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
      // A world's previewDelayMs holds the answer back, so a test can see
      // superseded previews aborted by the page.
      const delayMs = Number(ctx.world().settings.previewDelayMs) || 0;
      return { ...ok({ arguments: [...base, ...rest], complete, javaPath }), ...(delayMs > 0 ? { delayMs } : {}) };
    }),

    'POST /api/profiles/:profileId/open-folder': withBuild(() => ok({})),

    'POST /api/profiles/:profileId/open-logs': withBuild(() => ok({})),
  };
}
