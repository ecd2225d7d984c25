// A manual clock for the page modules' timers: nothing fires until the test
// advances it, and promise continuations run between the timers.

export const settle = async (rounds = 20) => {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

export class FakeClock {
  #timers = new Map();
  #nextId = 1;
  now = 0;

  setTimeout = (fn, ms = 0) => this.#add(fn, ms, null);
  setInterval = (fn, ms = 0) => this.#add(fn, ms, ms);
  clearTimeout = (id) => {
    this.#timers.delete(id);
  };
  clearInterval = (id) => {
    this.#timers.delete(id);
  };

  #add(fn, ms, every) {
    const id = this.#nextId++;
    this.#timers.set(id, { fn, at: this.now + Math.max(0, ms), every });
    return id;
  }

  /** Delays of the timers now pending, in creation order. */
  pending() {
    return [...this.#timers.values()].map((timer) => timer.at - this.now);
  }

  /** Moves time forward, firing due timers in order and settling promises after each. */
  async advance(ms) {
    const end = this.now + ms;
    await settle();
    for (;;) {
      let next = null;
      for (const [id, timer] of this.#timers) {
        if (timer.at <= end && (next === null || timer.at < next[1].at)) next = [id, timer];
      }
      if (next === null) break;
      const [id, timer] = next;
      this.now = timer.at;
      if (timer.every === null) this.#timers.delete(id);
      else timer.at += Math.max(1, timer.every);
      timer.fn();
      await settle();
    }
    this.now = end;
  }

  /** The options a page factory takes for its timers. */
  get timers() {
    const { setTimeout, clearTimeout, setInterval, clearInterval } = this;
    return { setTimeout, clearTimeout, setInterval, clearInterval, now: () => this.now };
  }
}
