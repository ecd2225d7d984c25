// Lifetime of a controller's asynchronous work: leases, clean-ups and handlers.

function defaultReport(error) {
  console.warn('UI cleanup failed:', error);
}

export class LifetimeScope {
  #context;
  #contextValue;
  #reportError;
  #closed = false;
  #epoch = {};
  #abort = new AbortController();
  #resources = new Set();

  constructor(options = {}) {
    this.#context = typeof options.context === 'function' ? options.context : () => undefined;
    this.#reportError = typeof options.reportError === 'function' ? options.reportError : defaultReport;
    this.#contextValue = this.#context();
  }

  get closed() {
    return this.#closed;
  }

  #renew(value) {
    const old = this.#abort;
    this.#contextValue = value;
    this.#epoch = {};
    this.#abort = new AbortController();
    old.abort();
  }

  capture() {
    const value = this.#context();
    if (!this.#closed && value !== this.#contextValue) this.#renew(value);
    const epoch = this.#epoch;
    return {
      signal: this.#abort.signal,
      current: () => !this.#closed && this.#epoch === epoch && this.#context() === value,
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
    if (!this.#closed) {
      target[property] = guarded;
      this.own(() => {
        if (target[property] === guarded) target[property] = null;
      });
    }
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
