// Server-sent events of the local server: validated, applied to the shared
// state, and drawn at a bounded rate. While the stream is down the page's
// state is refreshed by polling.
import { LifetimeScope } from './lifetime-scope.js';
import { routeUrl, validateEvent } from './local-api.js';
import { isAuthenticationError } from './auth-errors.js';

const CONNECTION_LOST = 'Не удалось обновить состояние лаунчера. Проверьте соединение и повторите попытку.';

export const EVENT_TIMINGS = Object.freeze({
  progressMs: 50,
  gameClockMs: 1000,
  stateRefreshMs: 5000,
  contentRefreshMs: 15000,
});

const TERMINAL = /-(start|complete|error|exit|ready)$/;

export function isTerminalEvent(event) {
  return TERMINAL.test(event.type);
}

export function isProgressEvent(event) {
  return !isTerminalEvent(event) && (Object.hasOwn(event, 'phase') || event.type === 'game-launch-progress');
}

function acceptAll() {
  return { accepted: true };
}

function messageLine(event) {
  return typeof event?.message === 'string' ? event.message : '';
}

const nothing = () => {};

export function createEventStreamClient(options = {}) {
  const {
    $,
    state,
    applyEvent = acceptAll,
    errorLine = messageLine,
    renderAccess = nothing,
    renderGameFailure = nothing,
    renderDetail = nothing,
    renderProgress = nothing,
    renderGameState = nothing,
    activityText = () => undefined,
    load = async () => {},
    loadContent = async () => {},
    showLogin = nothing,
    onUiUpdate = nothing,
    EventSource = globalThis.EventSource,
    document = globalThis.document,
    setTimeout = globalThis.setTimeout.bind(globalThis),
    clearTimeout = globalThis.clearTimeout.bind(globalThis),
    setInterval = globalThis.setInterval.bind(globalThis),
    clearInterval = globalThis.clearInterval.bind(globalThis),
    timings = EVENT_TIMINGS,
  } = options;

  const generation = () => state.sessionGeneration ?? 0;
  const self = {
    scope: new LifetimeScope({ context: generation }),
    progressTimer: null,
    pendingProgress: null,
    pendingTerminal: null,
    connected: false,
    opened: false,
    stateRefresh: null,
  };
  const { scope } = self;

  const canRender = () => !scope.closed && !document.hidden && state.authenticated !== false;
  const selectedId = () => state.profile?.id;
  const namesSelectedOrNone = (event) => !event.profileId || event.profileId === selectedId();
  const passwordChangeDue = () => state.user?.passwordChangeRequired === true;

  function showActivity(event) {
    const text = activityText(event);
    const line = $('#eventText');
    if (line && text) line.textContent = text;
  }

  function stopProgressTimer() {
    if (self.progressTimer !== null) {
      clearTimeout(self.progressTimer);
      self.progressTimer = null;
    }
  }

  function cancelProgress() {
    stopProgressTimer();
    self.pendingProgress = null;
  }

  function flushProgress() {
    stopProgressTimer();
    if (!canRender() || !self.pendingProgress) return;
    const { value, generation: at } = self.pendingProgress;
    self.pendingProgress = null;
    if (at === generation() && namesSelectedOrNone(value)) renderProgress(value);
  }

  function queueProgress(event) {
    if (state.authenticated === false) return;
    self.pendingProgress = { value: event, generation: generation() };
    if (canRender() && self.progressTimer === null) {
      self.progressTimer = setTimeout(flushProgress, timings.progressMs);
    }
  }

  function reportFailure(error, at) {
    if (at !== generation()) return;
    if (isAuthenticationError(error)) showLogin(error.message);
  }

  function reloadProfiles() {
    if (state.authenticated === false) return;
    const at = generation();
    Promise.resolve()
      .then(() => load({ fresh: true }))
      .then(
        () => {
          if (at === generation()) renderGameFailure();
        },
        (error) => {
          if (at !== generation()) return;
          if (isAuthenticationError(error)) showLogin(error.message);
          else if (canRender()) renderDetail(error?.message);
          else self.pendingTerminal = { value: { type: 'profile-refresh-error', message: error?.message }, generation: at };
        },
      );
  }

  function refreshContent({ fresh = false } = {}) {
    if (scope.closed || state.remoteMode !== true || state.authenticated === false || passwordChangeDue()) return;
    const login = $('#login');
    if (login && !login.classList.contains('hidden')) return;
    const at = generation();
    Promise.resolve()
      .then(() => loadContent(fresh ? { fresh: true } : {}))
      .catch((error) => reportFailure(error, at));
  }

  function refreshState() {
    if (scope.closed || state.authenticated === false || passwordChangeDue() || state.localDataRecovery === true) {
      return Promise.resolve();
    }
    if (self.stateRefresh && self.stateRefresh.lease.current()) return self.stateRefresh.promise;
    const lease = scope.capture();
    const at = generation();
    const flight = { lease, promise: null };
    flight.promise = (async () => {
      try {
        await load({ fresh: true });
        if (at !== generation()) return;
        await loadContent({ fresh: true });
        if (at !== generation()) return;
        $('#connectionNotice')?.classList.add('hidden');
        renderGameFailure();
      } catch (error) {
        if (at !== generation()) return;
        if (isAuthenticationError(error)) {
          showLogin(error.message);
        } else {
          const message = $('#connectionMessage');
          if (message) message.textContent = CONNECTION_LOST;
          $('#connectionNotice')?.classList.remove('hidden');
        }
      } finally {
        if (self.stateRefresh === flight) self.stateRefresh = null;
      }
    })();
    self.stateRefresh = flight;
    return flight.promise;
  }

  function onStreamError() {
    self.connected = false;
    refreshState();
  }

  function onOpen() {
    if (scope.closed) return;
    self.connected = true;
    $('#connectionNotice')?.classList.add('hidden');
    if (self.opened) {
      reloadProfiles();
      refreshContent({ fresh: true });
    }
    self.opened = true;
  }

  function dispatch(event) {
    if (event.type === 'ui-update-progress') {
      onUiUpdate(event);
      return;
    }
    const verdict = applyEvent(state, event) ?? {};
    if (!verdict.accepted) return;
    if (isProgressEvent(event)) {
      queueProgress(event);
      return;
    }
    const drawable = canRender();
    // Only a final state may cancel progress or take the held terminal's
    // place; an event that is neither (unknown, or progress without a phase)
    // must not hide a waiting error line.
    if (isTerminalEvent(event)) {
      cancelProgress();
      if (drawable) showActivity(event);
      else self.pendingTerminal = { value: event, generation: generation() };
    }
    if (drawable) {
      if (verdict.installationPhase === 'start') renderAccess();
      else if (verdict.installationPhase === 'error') renderDetail(errorLine(event));
      if (verdict.gameChanged) {
        $('#gameFailureActions')?.classList.add('hidden');
        renderGameState();
      }
    }
    if (verdict.refreshProfiles) reloadProfiles();
  }

  function onMessage(message) {
    if (scope.closed) return;
    let event;
    try {
      event = validateEvent(JSON.parse(message.data));
    } catch {
      onStreamError();
      return;
    }
    dispatch(event);
  }

  function onVisibilityChange() {
    if (document.hidden) {
      stopProgressTimer();
      return;
    }
    if (!canRender()) return;
    const held = self.pendingTerminal;
    self.pendingTerminal = null;
    if (held && held.generation === generation() && namesSelectedOrNone(held.value)) {
      showActivity(held.value);
      if (held.value.type.endsWith('-error')) renderDetail(errorLine(held.value));
    }
    if (state.gameRunning) renderGameState();
    if (state.operationRunning) renderAccess();
    flushProgress();
    refreshContent();
  }

  async function onRefreshClick() {
    const button = $('#refreshState');
    const pending = refreshState();
    const flight = self.stateRefresh;
    if (button && flight && flight.lease.current()) button.disabled = true;
    try {
      await pending;
    } finally {
      if (button) button.disabled = false;
    }
  }

  const source = new EventSource(routeUrl('events'));
  scope.own(() => source.close());
  scope.listen(source, 'open', onOpen);
  scope.listen(source, 'error', onStreamError);
  scope.listen(source, 'message', onMessage);

  const every = (ms, tick) => {
    const id = setInterval(tick, ms);
    scope.own(() => clearInterval(id));
  };
  every(timings.gameClockMs, () => {
    if (canRender() && !state.gameReady) renderGameState();
  });
  every(timings.contentRefreshMs, () => refreshContent());
  every(timings.stateRefreshMs, () => {
    if (!self.connected) refreshState();
  });

  const refreshButton = $('#refreshState');
  if (refreshButton) scope.listen(refreshButton, 'click', onRefreshClick);
  scope.listen(document, 'visibilitychange', onVisibilityChange);
  scope.own(() => {
    cancelProgress();
    self.pendingTerminal = null;
  });

  return {
    close() {
      scope.close();
    },
  };
}
