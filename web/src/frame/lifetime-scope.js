// Lifetime of a controller's asynchronous work. A lease taken with capture()
// stays current until the scope closes, is invalidated, or its context value
// changes; its signal aborts the requests that carry it.

function warnCleanup(error) {
  globalThis.console?.warn('UI cleanup failed:', error);
}

export class LifetimeScope {
  #context;
  #contextValue;
  #reportError;
  #closed = false;
  #epoch = {};
  #abort = new AbortController();
  #resources = new Set();

  constructor({ context = () => undefined, reportError = warnCleanup } = {}) {
    this.#context = context;
    this.#reportError = reportError;
    this.#contextValue = context();
  }

  get closed() {
    return this.#closed;
  }

  // The new epoch is in place before the old signal aborts, so abort handlers
  // that capture again get the new epoch.
  #renew(value) {
    const previous = this.#abort;
    this.#contextValue = value;
    this.#epoch = {};
    this.#abort = new AbortController();
    previous.abort();
  }

  capture() {
    const value = this.#context();
    if (!this.#closed && !Object.is(value, this.#contextValue)) this.#renew(value);
    const epoch = this.#epoch;
    return {
      signal: this.#abort.signal,
      current: () => !this.#closed && this.#epoch === epoch && Object.is(this.#context(), value),
    };
  }

  invalidate() {
    if (!this.#closed) this.#renew(this.#context());
  }

  own(cleanup) {
    let done = false;
    const release = () => {
      if (done) return;
      done = true;
      this.#resources.delete(release);
      try {
        cleanup();
      } catch (error) {
        this.#reportError(error);
      }
    };
    if (this.#closed) release();
    else this.#resources.add(release);
    return release;
  }

  bind(target, property, handler) {
    const guarded = (...args) => (this.#closed ? undefined : handler(...args));
    if (this.#closed) return guarded;
    target[property] = guarded;
    this.own(() => {
      if (target[property] === guarded) target[property] = null;
    });
    return guarded;
  }

  listen(target, type, handler, options) {
    if (this.#closed) return () => {};
    const guarded = (...args) => (this.#closed ? undefined : handler(...args));
    target.addEventListener(type, guarded, options);
    return this.own(() => target.removeEventListener(type, guarded, options));
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#abort.abort();
    for (const release of [...this.#resources].reverse()) release();
  }
}

export function createLifetimeScope(options) {
  return new LifetimeScope(options);
}
