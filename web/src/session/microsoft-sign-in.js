// Microsoft sign-in and account link: starts an attempt at the local server,
// opens the sign-in address (system browser in the shell, a popup in a plain
// browser) and polls for the result. One attempt runs at a time.
import { createCommand, request as defaultRequest } from '../frame/local-api.js';
import { LifetimeScope } from '../frame/lifetime-scope.js';
import { shellFromGlobal } from '../frame/shell-api.js';
import { isAuthenticationError } from '../frame/auth-errors.js';

export const MICROSOFT_TEXTS = Object.freeze({
  startTimeout: 'Microsoft не ответил вовремя. Попробуйте снова.',
  popupBlocked: 'Разрешите открытие окна Microsoft и попробуйте снова.',
  deadline: 'Вход Microsoft отменён или истекло время ожидания. Попробуйте снова.',
  popupClosed: 'Вход Microsoft отменён. Попробуйте снова.',
  staleAttempt: 'Попытка входа Microsoft устарела. Начните вход заново.',
  failed: 'Не удалось войти через Microsoft. Попробуйте снова.',
  unreadable: 'Не удалось получить результат входа Microsoft. Попробуйте снова.',
  finishInWindow: 'Завершите вход в открывшемся окне…',
});

export const MICROSOFT_TIMING = Object.freeze({
  deadlineMs: 600000,
  stepMs: 10000,
  pollGapMs: 1000,
});

const POPUP_FEATURES = 'popup,width=620,height=760';

// The text shown when an attempt fails on an error. The shell refuses with a
// plain string (English, for the log), which is never shown as such.
export function signInFailureText(error, logger = globalThis.console) {
  if (error !== null && typeof error === 'object' && typeof error.message === 'string' && error.message !== '') {
    return error.message;
  }
  if (typeof error === 'string') logger?.warn?.('Microsoft sign-in refused:', error);
  return MICROSOFT_TEXTS.failed;
}

// A popup runs in a window of our own origin, so only an https address may
// be opened there. Answers the parsed address, or null.
export function popupAddress(url) {
  if (typeof url !== 'string') return null;
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  return parsed.protocol === 'https:' ? parsed.href : null;
}

const isObject = (value) => value !== null && typeof value === 'object';

export class MicrosoftSignInAttempt {
  attempt = null;
  scope;
  command;
  #buttons = new WeakMap();
  #o;
  #shell;

  constructor(options = {}) {
    const window = options.window ?? globalThis.window;
    this.#o = {
      window,
      setTimeout: options.setTimeout ?? ((...args) => globalThis.setTimeout(...args)),
      clearTimeout: options.clearTimeout ?? ((id) => globalThis.clearTimeout(id)),
      now: options.now ?? (() => Date.now()),
      $: options.$,
      state: options.state,
      currentGeneration: options.currentGeneration,
      nextGeneration: options.nextGeneration,
      refreshMicrosoftSettings: options.refreshMicrosoftSettings ?? (async () => null),
      renderAccount: options.renderAccount ?? (async () => {}),
      enterSession: options.enterSession ?? (async () => {}),
      handleAuthenticationError: options.handleAuthenticationError ?? (() => false),
      logger: options.console ?? globalThis.console,
    };
    this.#shell = 'shell' in options ? options.shell : shellFromGlobal(window);
    this.command = createCommand(options.request ?? defaultRequest);
    this.scope = new LifetimeScope({ context: () => this.#o.state.sessionGeneration });
  }

  #current(attempt) {
    return (
      attempt.lifetime.current() && this.attempt === attempt && this.#o.currentGeneration(attempt.generation)
    );
  }

  // A stale attempt is ended without a word (a session change, a newer attempt).
  #stale(attempt) {
    if (this.#current(attempt)) return false;
    if (this.attempt === attempt) this.#end();
    return true;
  }

  #end() {
    const attempt = this.attempt;
    if (!attempt) return;
    this.attempt = null;
    if (attempt.timer !== null) this.#o.clearTimeout(attempt.timer);
    attempt.timer = null;
    attempt.releaseDeadline?.();
    attempt.releaseDeadline = null;
    attempt.abort?.abort();
    attempt.abort = null;
    if (attempt.button && this.#buttons.get(attempt.button) === attempt) {
      this.#buttons.delete(attempt.button);
      attempt.button.disabled = false;
    }
  }

  #fail(attempt, text) {
    if (this.#stale(attempt)) return;
    const target = this.#o.$(attempt.intent === 'link' ? '#microsoftStatus' : '#loginError');
    if (target) target.textContent = text;
    this.#end();
  }

  #stepTimer(ms, action) {
    const id = this.#o.setTimeout(action, ms);
    return this.scope.own(() => this.#o.clearTimeout(id));
  }

  async start(intent) {
    this.#end();
    if (this.scope.closed) return;
    const o = this.#o;
    const generation = intent === 'login' ? o.nextGeneration() : (o.state.sessionGeneration ?? 0);
    const attempt = {
      intent,
      generation,
      lifetime: this.scope.capture(),
      button: o.$(intent === 'link' ? '#linkMicrosoft' : '#microsoftLogin'),
      deadline: o.now() + MICROSOFT_TIMING.deadlineMs,
      abort: new AbortController(),
      timer: null,
      releaseDeadline: null,
      popup: null,
      attemptId: undefined,
    };
    this.attempt = attempt;
    if (attempt.button) {
      this.#buttons.set(attempt.button, attempt);
      attempt.button.disabled = true;
    }
    const releaseStart = this.#stepTimer(MICROSOFT_TIMING.stepMs, () =>
      this.#fail(attempt, MICROSOFT_TEXTS.startTimeout),
    );
    attempt.releaseDeadline = releaseStart;
    try {
      const reply = await this.command(intent === 'link' ? 'microsoftLink' : 'microsoftLogin', {
        signal: attempt.abort.signal,
      });
      if (this.#stale(attempt)) return;
      if (isObject(reply) && typeof reply.attemptId === 'string' && reply.attemptId !== '') {
        attempt.attemptId = reply.attemptId;
      }
      const opened = await this.#open(attempt, isObject(reply) ? reply.url : undefined);
      if (!opened || this.#stale(attempt)) return;
      if (intent === 'link') {
        const status = o.$('#microsoftStatus');
        if (status) status.textContent = MICROSOFT_TEXTS.finishInWindow;
      }
      this.#schedule(attempt);
    } catch (error) {
      this.#fail(attempt, signInFailureText(error, o.logger));
    } finally {
      releaseStart();
      if (attempt.releaseDeadline === releaseStart) attempt.releaseDeadline = null;
    }
  }

  async #open(attempt, url) {
    if (this.#shell?.invoke) {
      await this.#shell.invoke('open_microsoft_login', { url });
      return true;
    }
    const address = popupAddress(url);
    if (address === null) {
      this.#fail(attempt, MICROSOFT_TEXTS.failed);
      return false;
    }
    const popup = this.#o.window.open(address, `myrelbrook-microsoft-${attempt.intent}`, POPUP_FEATURES);
    if (!popup) {
      this.#fail(attempt, MICROSOFT_TEXTS.popupBlocked);
      return false;
    }
    attempt.popup = popup;
    return true;
  }

  #schedule(attempt) {
    attempt.timer = this.#o.setTimeout(() => {
      attempt.timer = null;
      this.#poll(attempt);
    }, MICROSOFT_TIMING.pollGapMs);
  }

  async #poll(attempt) {
    if (this.#stale(attempt)) return;
    if (this.#o.now() >= attempt.deadline) {
      this.#fail(attempt, MICROSOFT_TEXTS.deadline);
      return;
    }
    const abort = new AbortController();
    attempt.abort = abort;
    const release = this.#stepTimer(MICROSOFT_TIMING.stepMs, () => abort.abort());
    attempt.releaseDeadline = release;
    try {
      const query = attempt.attemptId === undefined ? undefined : { attemptId: attempt.attemptId };
      const result = await this.command('microsoftResult', { query, signal: abort.signal });
      if (!this.#stale(attempt)) await this.#handle(attempt, result, abort.signal);
    } catch (error) {
      this.#fail(attempt, signInFailureText(error, this.#o.logger));
    } finally {
      release();
      if (attempt.releaseDeadline === release) attempt.releaseDeadline = null;
      if (attempt.abort === abort) attempt.abort = null;
    }
  }

  async #handle(attempt, result, signal) {
    const o = this.#o;
    if (!isObject(result)) {
      this.#fail(attempt, MICROSOFT_TEXTS.unreadable);
      return;
    }
    if (attempt.attemptId !== undefined && result.attemptId !== attempt.attemptId) {
      this.#fail(attempt, MICROSOFT_TEXTS.staleAttempt);
      return;
    }
    if ((attempt.attemptId === undefined && result.intent !== attempt.intent) || result.status === 'pending') {
      if (attempt.popup && attempt.popup.closed) this.#fail(attempt, MICROSOFT_TEXTS.popupClosed);
      else this.#schedule(attempt);
      return;
    }
    if (result.status === 'error') {
      const text = typeof result.error === 'string' && result.error !== '' ? result.error : MICROSOFT_TEXTS.failed;
      if (attempt.intent === 'link' && isAuthenticationError(result)) {
        o.handleAuthenticationError({ ...result, message: text });
        if (this.attempt === attempt) this.#end();
        return;
      }
      this.#fail(attempt, text);
      return;
    }
    if (result.status !== 'success' || result.intent !== attempt.intent) {
      this.#fail(attempt, MICROSOFT_TEXTS.unreadable);
      return;
    }
    if (attempt.intent === 'link') {
      await o.refreshMicrosoftSettings();
      if (this.#stale(attempt)) return;
    }
    const session = await this.command('session', { signal });
    if (this.#stale(attempt)) return;
    if (attempt.intent === 'link') await o.renderAccount(session, attempt.generation);
    else await o.enterSession(session, attempt.generation);
    if (this.attempt === attempt) this.#end();
  }

  cancel() {
    this.#end();
  }

  close() {
    this.#end();
    this.scope.close();
  }
}

export function createMicrosoftSignIn(options) {
  return new MicrosoftSignInAttempt(options);
}
