// Client of the local launcher server's HTTP API: the route table, calls bound
// to routes, the request with its version and error rules, and the event
// check shared with the event stream.

export const API_VERSION = 1;
const VERSION_HEADER = 'x-myrelbrook-api-version';

const MESSAGES = Object.freeze({
  unknownRoute: 'Не удалось определить действие лаунчера.',
  badParameters: 'Не удалось определить параметры действия лаунчера.',
  connection: 'Не удалось связаться с лаунчером. Проверьте соединение и повторите попытку.',
  incompatible: 'Версии лаунчера и интерфейса несовместимы. Перезапустите лаунчер.',
  invalidReply: 'Лаунчер вернул некорректный ответ. Повторите попытку.',
});

function route(method, path, status = 200) {
  return Object.freeze({ method, path, status });
}

export const ROUTES = Object.freeze({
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

const COPIED_FIELDS = ['operationId', 'code', 'stage', 'recovery', 'file'];

export class LocalApiError extends Error {
  constructor(message, fields = {}) {
    super(message, 'cause' in fields ? { cause: fields.cause } : undefined);
    this.name = 'LocalApiError';
    for (const [key, value] of Object.entries(fields)) {
      if (key !== 'cause' && value !== undefined) this[key] = value;
    }
  }
}

const own = (object, key) => object !== null && typeof object === 'object' && Object.hasOwn(object, key);

// ":name" is a letter followed by letters and digits, so ":sha256.png" names "sha256".
const PARAMETER = /:([A-Za-z][A-Za-z0-9]*)/g;

export function routeUrl(key, parameters) {
  if (typeof key !== 'string' || !Object.hasOwn(ROUTES, key)) {
    throw new LocalApiError(MESSAGES.unknownRoute, { code: 'INVALID_LOCAL_COMMAND' });
  }
  return ROUTES[key].path.replace(PARAMETER, (_, name) => {
    const value = own(parameters, name) ? parameters[name] : undefined;
    if (typeof value !== 'string' || value === '') {
      throw new LocalApiError(MESSAGES.badParameters, { code: 'INVALID_LOCAL_COMMAND' });
    }
    return encodeURIComponent(value);
  });
}

export function createCommand(fetcher = request) {
  return function command(key, options = {}) {
    let url;
    try {
      url = routeUrl(key, options?.parameters);
    } catch (error) {
      return Promise.reject(error);
    }
    const { parameters, query, method, ...init } = options ?? {};
    if (query !== undefined && query !== null) {
      const search = new URLSearchParams(query).toString();
      if (search !== '') url += `?${search}`;
    }
    const routeMethod = ROUTES[key].method;
    if (routeMethod !== 'GET') init.method = routeMethod;
    return Object.keys(init).length === 0 ? fetcher(url) : fetcher(url, init);
  };
}

function failureMessage(body, status) {
  const text = own(body, 'error') ? body.error : undefined;
  return typeof text === 'string' && text !== '' ? text : `Не удалось выполнить запрос: ошибка ${status}.`;
}

export function createRequest({ fetch = (...args) => globalThis.fetch(...args) } = {}) {
  return async function request(url, init = {}) {
    const headers = new Headers(init?.headers);
    headers.set(VERSION_HEADER, String(API_VERSION));
    let response;
    try {
      response = await fetch(url, { ...init, headers });
    } catch (error) {
      throw new LocalApiError(MESSAGES.connection, { code: 'LOCAL_CONNECTION_FAILED', cause: error });
    }
    const version = response.headers.get(VERSION_HEADER);
    if (version !== null && version !== String(API_VERSION)) {
      try {
        await response.body?.cancel();
      } catch {
        // The reply is refused either way.
      }
      throw new LocalApiError(MESSAGES.incompatible, {
        code: 'LOCAL_API_INCOMPATIBLE',
        status: response.status,
      });
    }
    let body;
    try {
      body = await response.json();
    } catch (error) {
      throw new LocalApiError(MESSAGES.invalidReply, {
        code: 'INVALID_LOCAL_RESPONSE',
        status: response.status,
        cause: error,
      });
    }
    if (response.status < 200 || response.status > 299) {
      const fields = { status: response.status };
      for (const key of COPIED_FIELDS) if (own(body, key)) fields[key] = body[key];
      throw new LocalApiError(failureMessage(body, response.status), fields);
    }
    return body;
  };
}

export const request = createRequest();

const NON_EMPTY_TEXTS = ['profileId', 'operationId', 'resultId', 'phase'];
const COUNTS = ['completed', 'bytes', 'fileBytes', 'bytesPerSecond', 'downloaded'];
const TOTALS = ['total', 'totalBytes', 'fileTotalBytes'];

const isCount = (value) => typeof value === 'number' && Number.isFinite(value) && value >= 0;

function invalidEvent() {
  return new LocalApiError(MESSAGES.invalidReply, { code: 'INVALID_LOCAL_RESPONSE' });
}

// Checks one server event; returns a copy stamped with the API version, or
// throws a LocalApiError.
export function validateEvent(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw invalidEvent();
  if (Object.hasOwn(value, 'apiVersion') && value.apiVersion !== API_VERSION) {
    throw new LocalApiError(MESSAGES.incompatible, { code: 'LOCAL_API_INCOMPATIBLE' });
  }
  if (typeof value.type !== 'string' || value.type === '') throw invalidEvent();
  for (const key of NON_EMPTY_TEXTS) {
    if (Object.hasOwn(value, key) && (typeof value[key] !== 'string' || value[key] === '')) throw invalidEvent();
  }
  for (const key of COUNTS) {
    if (Object.hasOwn(value, key) && !isCount(value[key])) throw invalidEvent();
  }
  for (const key of TOTALS) {
    if (Object.hasOwn(value, key) && value[key] !== null && !isCount(value[key])) throw invalidEvent();
  }
  if (Object.hasOwn(value, 'at') && (typeof value.at !== 'string' || Number.isNaN(Date.parse(value.at)))) {
    throw invalidEvent();
  }
  return { ...value, apiVersion: API_VERSION };
}
