// The local API as the launcher interface knows it: route key -> method,
// path and declared success status. The stand-in answers every one of these;
// a `:name` segment part is a parameter.
const route = (method, path, status = 200) => Object.freeze({ method, path, status });

export const ROUTE_TABLE = Object.freeze({
  health: route('GET', '/api/health'),
  state: route('GET', '/api/state'),
  events: route('GET', '/api/events'),
  presence: route('GET', '/api/discord-presence'),
  session: route('GET', '/api/session'),
  login: route('POST', '/api/auth/login'),
  logout: route('POST', '/api/auth/logout'),
  changePassword: route('POST', '/api/account/password'),
  recoverSession: route('POST', '/api/recovery/session'),
  settings: route('GET', '/api/settings'),
  saveSettings: route('PUT', '/api/settings'),
  globalSettings: route('GET', '/api/settings/global'),
  saveGlobalSettings: route('PUT', '/api/settings/global'),
  recoverSettings: route('POST', '/api/recovery/settings'),
  skin: route('GET', '/api/account/skin'),
  saveSkin: route('PUT', '/api/account/skin'),
  deleteSkin: route('DELETE', '/api/account/skin'),
  skinImage: route('GET', '/api/account/skin.png'),
  playerSkins: route('GET', '/api/player-skins'),
  playerSkinImage: route('GET', '/api/player-skins/:sha256.png'),
  microsoftConfig: route('GET', '/api/auth/microsoft/config'),
  microsoftLogin: route('POST', '/api/auth/microsoft/start'),
  microsoftStatus: route('GET', '/api/account/microsoft'),
  microsoftLink: route('POST', '/api/account/microsoft/start'),
  microsoftResult: route('GET', '/api/auth/microsoft/result'),
  microsoftCallback: route('GET', '/api/auth/microsoft/callback'),
  uiRuntime: route('GET', '/api/launcher-runtime'),
  uiStartupStatus: route('GET', '/api/ui/startup-status'),
  uiReady: route('POST', '/api/ui/ready'),
  uiFailStartup: route('POST', '/api/ui/fail-startup'),
  uiReject: route('POST', '/api/ui/reject'),
  uiUseInstalled: route('POST', '/api/ui/use-installed'),
  uiCheck: route('POST', '/api/ui/check'),
  claimLauncherInstall: route('POST', '/api/launcher-update/claim'),
  releaseLauncherInstall: route('POST', '/api/launcher-update/release'),
  updaterMetadata: route('GET', '/api/updater/:channel/:target/:arch/:version'),
  profiles: route('GET', '/api/profiles'),
  content: route('GET', '/api/content'),
  openLauncherLogs: route('POST', '/api/logs/open-folder'),
  profileOptions: route('PUT', '/api/profiles/:profileId/options'),
  profileCheck: route('POST', '/api/profiles/:profileId/check'),
  profileRepair: route('POST', '/api/profiles/:profileId/repair'),
  profileRuntime: route('POST', '/api/profiles/:profileId/runtime'),
  profileCleanInstall: route('POST', '/api/profiles/:profileId/clean-install'),
  profileLaunch: route('POST', '/api/profiles/:profileId/launch', 202),
  profileLaunchCommand: route('GET', '/api/profiles/:profileId/launch-command'),
  profileJvmArguments: route('POST', '/api/profiles/:profileId/jvm-arguments'),
  profileOpenFolder: route('POST', '/api/profiles/:profileId/open-folder'),
  profileOpenLogs: route('POST', '/api/profiles/:profileId/open-logs'),
});

// "METHOD /path" of a table entry: the key the handler tables use.
export const routeKey = ({ method, path }) => `${method} ${path}`;

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A matcher for one "METHOD /path" key: `:name` (a letter, then letters and
// digits) takes one non-empty path segment part, decoded.
export function compileKey(key) {
  const space = key.indexOf(' ');
  const method = key.slice(0, space);
  const path = key.slice(space + 1);
  const names = [];
  let source = '';
  let last = 0;
  for (const m of path.matchAll(/:([A-Za-z][A-Za-z0-9]*)/g)) {
    source += escape(path.slice(last, m.index)) + '([^/]+)';
    names.push(m[1]);
    last = m.index + m[0].length;
  }
  source += escape(path.slice(last));
  const pattern = new RegExp(`^${source}$`);
  return {
    key,
    method,
    match(requestMethod, requestPath) {
      if (requestMethod !== method) return null;
      const m = pattern.exec(requestPath);
      if (!m) return null;
      const params = {};
      try {
        names.forEach((name, i) => {
          params[name] = decodeURIComponent(m[i + 1]);
        });
      } catch {
        return null;
      }
      return params;
    },
  };
}

// Finds the entry of `table` ("METHOD /path" -> value) that a request names:
// an exact key first, then the first pattern that matches.
export function createLookup(keys) {
  const exact = new Set(keys);
  const patterns = keys.filter((k) => k.includes(':')).map(compileKey);
  return (method, path) => {
    const key = `${method} ${path}`;
    if (exact.has(key) && !key.includes(':')) return { key, params: {} };
    for (const p of patterns) {
      const params = p.match(method, path);
      if (params) return { key: p.key, params };
    }
    return null;
  };
}
