// The stand-in's HTTP API: one table entry per route ("METHOD /path" ->
// handler). A handler gets the request context and answers a reply
// {status, body} (or a scripted reply with raw, versionHeader, delayMs).
// A new route is a new entry.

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

// Takes the next scripted reply of a list; the last one repeats.
function nextReply(list, counter) {
  if (list.length === 0) return null;
  return list[Math.min(counter, list.length - 1)];
}

const ok = (body) => ({ status: 200, body });

// "{sequence}" anywhere in the body becomes the request's sequence (as sent).
function echoSequence(value, sequence) {
  if (value === '{sequence}') return sequence;
  if (Array.isArray(value)) return value.map((v) => echoSequence(v, sequence));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, echoSequence(v, sequence)]));
  }
  return value;
}

function scriptedUpdateReply(entry, sequence) {
  const reply = { status: entry.status ?? 200, body: echoSequence(entry.body ?? {}, sequence) };
  if ('versionHeader' in entry) reply.versionHeader = entry.versionHeader;
  if (entry.delayMs) reply.delayMs = entry.delayMs;
  if (entry.close) reply.close = true;
  return reply;
}

const sampleSettings = () => ({
  profileId: 'standin-profile',
  serverId: '',
  gameRoot: '/tmp/standin-game',
  gameRootLocked: false,
  downloadLimitMbps: 0,
  playerName: 'Player',
  javaPath: '',
  minMemoryMb: 1024,
  maxMemoryMb: 4096,
  customJvmArguments: '',
  profileJvmArguments: {},
  discordPresence: true,
  launcherUpdateChannel: 'stable',
  uiUpdateChannel: 'stable',
});

export function createRoutes(ctx) {
  const { scenario, state } = ctx;
  const releaseOf = (body) => (body && typeof body === 'object' && 'releaseId' in body ? body.releaseId : null);

  return {
    'GET /api/health': () => {
      const h = scenario.health;
      let text = JSON.stringify({
        apiVersion: h.apiVersion,
        instanceId: h.instanceId ?? ctx.identity.instanceId,
        ready: h.ready,
      });
      if (h.padTo > text.length) text += ' '.repeat(h.padTo - Buffer.byteLength(text));
      return { status: h.status, raw: text, contentType: 'application/json', versionHeader: h.versionHeader, delayMs: h.delayMs };
    },

    'GET /api/ui/startup-status': () => {
      const scripted = nextReply(scenario.startupStatus.replies, state.statusCount++) ?? { body: {} };
      const body = scripted.body;
      if (body && typeof body === 'object' && !Array.isArray(body) && !('acknowledged' in body)) {
        return { ...scripted, body: { ...body, acknowledged: state.acknowledged } };
      }
      return scripted;
    },

    'POST /api/ui/ready': ({ json }) => {
      state.readyReports.push(releaseOf(json));
      if (scenario.startupStatus.acknowledge === 'ready') state.acknowledged = true;
      return ok({ ok: true });
    },

    'POST /api/ui/fail-startup': ({ json }) => {
      const scripted = nextReply(scenario.failStartup.replies, state.failCount++);
      if (scenario.startupStatus.acknowledge === 'failStartup') state.acknowledged = true;
      return scripted ?? ok({ acknowledged: state.acknowledged, releaseId: releaseOf(json) });
    },

    'POST /api/ui/reject': () => {
      const n = state.rejectCount++;
      const scripted = nextReply(scenario.reject.replies, n);
      return scripted ?? ok({ phase: 'ready', ready: true, releaseId: `standin-previous-${n + 1}` });
    },

    'POST /api/ui/use-installed': () => ok({ ok: true }),

    'POST /api/launcher-update/claim': ({ json }) => {
      const sequence = json?.sequence ?? null;
      state.claims.push(sequence);
      const scripted = nextReply(scenario.launcherUpdate.claim, state.claimReplies++);
      if (scripted) return scriptedUpdateReply(scripted, sequence);
      return scenario.claim.allowed
        ? ok({ sequence, allowed: true, lease: `standin-lease-${sequence}` })
        : ok({ sequence, allowed: false, lease: null });
    },

    'POST /api/launcher-update/release': ({ json }) => {
      const sequence = json?.sequence ?? null;
      const scripted = nextReply(scenario.launcherUpdate.release, state.releaseReplies++);
      if (scripted) return scriptedUpdateReply(scripted, sequence);
      return ok({ sequence, released: true });
    },

    // A plausible part of the pages' API; later work fills in more.
    'GET /api/state': () => ok({ ready: true }),
    'GET /api/session': () => ok({ remote: false, user: null }),
    'POST /api/auth/login': ({ json }) =>
      ok({ user: { username: String(json?.username ?? ''), playerName: '', passwordChangeRequired: false } }),
    'POST /api/auth/logout': () => ok({}),
    'GET /api/settings': () => ok(state.settings ?? sampleSettings()),
    'PUT /api/settings': ({ json }) => {
      state.settings = { ...(state.settings ?? sampleSettings()), ...(json ?? {}) };
      return ok(state.settings);
    },
    'GET /api/settings/global': () => {
      const s = state.settings ?? sampleSettings();
      return ok({ discordPresence: s.discordPresence, launcherUpdateChannel: s.launcherUpdateChannel, uiUpdateChannel: s.uiUpdateChannel });
    },
    'PUT /api/settings/global': ({ json }) => {
      state.settings = { ...(state.settings ?? sampleSettings()), ...(json ?? {}) };
      return ok({});
    },
    'GET /api/account/skin': () => ok(null),
    'GET /api/player-skins': () => ok({}),
    'GET /api/auth/microsoft/config': () => ok({ enabled: false }),
    'GET /api/account/microsoft': () => ok({ linked: false, minecraftName: '', officialSkin: false }),
    'GET /api/discord-presence': () => ok({ message: '', applicationName: 'Myrelbrook', launcherActivity: { details: '' }, gameActivity: { details: '' } }),
    'GET /api/launcher-runtime': () => ok({ releaseId: state.pageReleaseId(), ready: true }),
    'POST /api/ui/check': () => ok({ ready: true }),
    'GET /api/profiles': () => ok([]),
    'GET /api/content': () =>
      ok({ news: [], servers: [], selectedServerId: '', gameAccess: { allowed: true, message: '', code: '', maintenance: { showInLauncher: false, message: '' } } }),
  };
}
