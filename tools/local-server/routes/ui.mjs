// The shell's own routes (health, start-up handshake, launcher-update claim)
// and the interface release: runtime record, ready report, update check.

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

export function createUiRoutes(ctx) {
  const { scenario, state } = ctx;
  const releaseOf = (body) => (body && typeof body === 'object' && 'releaseId' in body ? body.releaseId : null);

  // Status fields of the interface release, as the check and the events carry them.
  const uiStatus = () => {
    const { runtime, settings } = ctx.world().settings;
    const phase = runtime.phase ?? 'current';
    const pendingVersion = runtime.pendingVersion ?? null;
    return { channel: settings.uiUpdateChannel, phase, pendingVersion, uiUpdate: { phase, pendingVersion } };
  };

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

    'GET /api/state': () => ok({ ready: true, remote: ctx.world().session.remote, acknowledged: state.acknowledged }),

    'GET /api/events': () => ({ stream: true }),

    'GET /api/ui/startup-status': () => {
      const scripted = nextReply(scenario.startupStatus.replies, state.statusCount++) ?? { body: {} };
      const body = scripted.body;
      if (body && typeof body === 'object' && !Array.isArray(body) && !('acknowledged' in body)) {
        return { ...scripted, body: { ...body, acknowledged: state.acknowledged } };
      }
      return scripted;
    },

    'GET /api/launcher-runtime': () => {
      const { runtime, settings } = ctx.world().settings;
      const release = ctx.site?.release ?? { version: '', releaseId: state.pageReleaseId() };
      return ok({
        binaryVersion: runtime.binaryVersion,
        binaryChannel: settings.launcherUpdateChannel,
        launcherUpdateChannel: settings.launcherUpdateChannel,
        uiChannel: settings.uiUpdateChannel,
        uiUpdateChannel: settings.uiUpdateChannel,
        uiVersion: release.version,
        uiReleaseId: release.releaseId,
        ...uiStatus(),
      });
    },

    'POST /api/ui/ready': ({ json }) => {
      state.readyReports.push(releaseOf(json));
      if (scenario.startupStatus.acknowledge === 'ready') state.acknowledged = true;
      return ok({ ok: true });
    },

    'POST /api/ui/check': () => ok(uiStatus()),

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

    // The self-update's release endpoint lives with the update service; here
    // it only says there is nothing newer.
    'GET /api/updater/:channel/:target/:arch/:version': ({ params }) => ok({ ...params, available: false }),
  };
}
