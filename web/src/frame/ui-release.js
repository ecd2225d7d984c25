// The page's side of interface releases: reports at start that this release
// came up, adopts the running update channels, and follows interface-update
// checks and their status line.
import { LifetimeScope } from './lifetime-scope.js';
import { createCommand, request as defaultRequest } from './local-api.js';

export const RELEASE_TIMINGS = Object.freeze({
  attemptMs: 1500,
  retryBaseMs: 250,
  retries: 3,
  checkEveryMs: 900000,
});

const PENDING_SUFFIX = ' готов · появится при следующем запуске';
const PHASE_TEXTS = Object.freeze({
  checking: 'Проверяем обновление интерфейса…',
  downloading: 'Скачиваем интерфейс…',
  verifying: 'Проверяем интерфейс…',
  offline: 'Обновление интерфейса недоступно · используем установленный',
  rollback: 'Восстановлен предыдущий рабочий интерфейс',
  error: 'Не удалось обновить интерфейс · используем установленный',
  current: 'Интерфейс обновлён',
});

function record(value) {
  return value !== null && typeof value === 'object' ? value : {};
}

function text(value) {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

// Own keys only: a phase such as "toString" is no phase at all.
export function uiUpdateStatusText(status) {
  const data = record(status);
  const nested = record(data.uiUpdate);
  const phase = data.phase ?? nested.phase;
  const pending = data.pendingVersion ?? nested.pendingVersion;
  if (phase === 'ready') return text(pending) ? `Интерфейс ${pending}${PENDING_SUFFIX}` : 'Интерфейс обновлён';
  if (phase === 'staged') return `Интерфейс ${text(pending) ?? ''}${PENDING_SUFFIX}`;
  if (typeof phase === 'string' && Object.hasOwn(PHASE_TEXTS, phase)) return PHASE_TEXTS[phase];
  return '';
}

export function createUiReleaseController(options = {}) {
  const {
    $,
    state,
    request = defaultRequest,
    setTimeout = globalThis.setTimeout.bind(globalThis),
    clearTimeout = globalThis.clearTimeout.bind(globalThis),
    setInterval = globalThis.setInterval.bind(globalThis),
    clearInterval = globalThis.clearInterval.bind(globalThis),
    console: logger = globalThis.console,
    timings = RELEASE_TIMINGS,
  } = options;

  const scope = new LifetimeScope();
  const checks = new LifetimeScope({ context: () => state.uiUpdateChannel });
  scope.own(() => checks.close());

  // Ends after ms, or at once when the controller closes.
  function pause(ms) {
    return new Promise((resolve) => {
      if (scope.closed) {
        resolve();
        return;
      }
      let release = () => {};
      const id = setTimeout(() => {
        release();
        resolve();
      }, ms);
      release = scope.own(() => {
        clearTimeout(id);
        resolve();
      });
    });
  }

  async function retryingFetch(url, init = {}) {
    for (let attempt = 0; !scope.closed; attempt += 1) {
      const attemptScope = new LifetimeScope();
      const endAttempt = scope.own(() => attemptScope.close());
      const timer = setTimeout(() => attemptScope.close(), timings.attemptMs);
      attemptScope.own(() => clearTimeout(timer));
      try {
        return await request(url, { ...init, signal: attemptScope.capture().signal });
      } catch (error) {
        const status = error?.status;
        const clientError = typeof status === 'number' && status >= 400 && status <= 499;
        if (scope.closed || attempt >= timings.retries || clientError) {
          if (scope.closed) return undefined;
          throw error;
        }
      } finally {
        endAttempt();
      }
      await pause(timings.retryBaseMs * 2 ** attempt);
    }
    return undefined;
  }

  const command = createCommand(request);
  const readyCommand = createCommand(retryingFetch);
  let readyFlight = null;
  let checkFlight = null;

  function setText(selector, value) {
    const element = $(selector);
    if (element) element.textContent = value;
  }

  function adopt(key, fallback, remembered, runtime) {
    if (state[key] !== remembered) return;
    state[key] = text(runtime[key]) ?? text(runtime[fallback]) ?? 'stable';
  }

  function update(status = {}) {
    if (scope.closed) return;
    const data = record(status);
    const channel = text(data.channel);
    if (channel !== undefined && channel !== state.uiUpdateChannel) return;
    setText('#uiUpdateStatus', uiUpdateStatusText(data));
  }

  async function startSequence(flight) {
    try {
      const launcherChannel = state.launcherUpdateChannel;
      const uiChannel = state.uiUpdateChannel;
      const runtime = record(await readyCommand('uiRuntime'));
      if (scope.closed) return;
      adopt('launcherUpdateChannel', 'binaryChannel', launcherChannel, runtime);
      adopt('uiUpdateChannel', 'uiChannel', uiChannel, runtime);
      setText('#binaryVersion', `Лаунчер ${text(runtime.binaryVersion) ?? '—'}`);
      setText('#uiVersion', `Интерфейс ${text(runtime.uiVersion) ?? text(runtime.uiReleaseId) ?? '—'}`);
      update(runtime);
      const body = runtime.uiReleaseId !== undefined ? { releaseId: runtime.uiReleaseId } : {};
      await readyCommand('uiReady', {
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(body),
      });
      if (scope.closed) return;
      const id = setInterval(() => check(), timings.checkEveryMs);
      scope.own(() => clearInterval(id));
    } catch (error) {
      if (readyFlight === flight) readyFlight = null;
      throw error;
    }
  }

  function ready() {
    if (scope.closed) return Promise.resolve();
    if (readyFlight) return readyFlight.promise;
    const flight = { promise: null };
    readyFlight = flight;
    flight.promise = startSequence(flight);
    return flight.promise;
  }

  function check() {
    if (scope.closed) return Promise.resolve();
    if (checkFlight && checkFlight.activity.current()) return checkFlight.promise;
    const activity = checks.capture();
    const flight = { activity, promise: null };
    checkFlight = flight;
    flight.promise = (async () => {
      try {
        const reply = await command('uiCheck', { signal: activity.signal });
        if (activity.current()) update(reply);
      } catch (error) {
        if (activity.current()) {
          update({ phase: 'error' });
          logger.warn('UI update check failed:', String(error?.message ?? error));
        }
      } finally {
        if (checkFlight === flight) {
          checkFlight = null;
          if (!activity.current() && !scope.closed) check();
        }
      }
    })();
    return flight.promise;
  }

  function invalidate() {
    if (scope.closed) return;
    checks.invalidate();
    check();
  }

  return {
    ready,
    check,
    update,
    invalidate,
    close() {
      scope.close();
    },
  };
}
