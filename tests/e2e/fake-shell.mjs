// A stand-in for the shell's page bridge in a plain browser: the same frozen
// global with the same members as the real one (a test compares the two
// trees), recording every call and answering as scripted.
//
//   await installFakeShell(page, { replies: { open_microsoft_login: { value: null } } });
//   await emitShellEvent(page, 'launcher-update-progress', { downloaded: 1 });
//   const calls = await shellCallsOf(page);
//
// A reply is {value} (resolves) or {error: 'text'} (rejects with that plain
// string, as the real bridge does), or {pending: true}: the call waits for
// settleShellCall. An unscripted command rejects with
// "command <name> not found"; the window handle's members resolve with null
// unless their command ("plugin:window|minimize", …) is scripted; listening
// runs through "plugin:event|listen" the same way. `without` leaves out
// "invoke" or "currentWindow" to play a shell that lacks them.

export const SHELL_GLOBAL = 'MyrelbrookShell';

/**
 * Installs the fake on `target` (the page's window when run as an init
 * script). Self-contained: the browser gets only this function's source.
 */
export function fakeShell(options = {}, target = window) {
  const replies = Object.assign(Object.create(null), options.replies ?? {});
  const without = new Set(options.without ?? []);
  const calls = [];
  const listeners = [];

  const pending = [];
  const answer = (command) => {
    const reply = replies[command];
    if (reply === undefined) return Promise.reject(`command ${command} not found`);
    if (reply !== null && typeof reply === 'object' && reply.pending === true) {
      return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
    }
    if (reply !== null && typeof reply === 'object' && 'error' in reply) return Promise.reject(String(reply.error));
    return Promise.resolve(reply !== null && typeof reply === 'object' && 'value' in reply ? reply.value : null);
  };
  const windowCall = (name, command) =>
    function () {
      calls.push({ member: `currentWindow.${name}` });
      return command in replies ? answer(command) : Promise.resolve(null);
    };

  function invoke(command, args) {
    calls.push({ member: 'invoke', command: String(command), args: args === undefined ? {} : args });
    return answer(String(command));
  }

  function listen(event, handler) {
    const name = String(event);
    calls.push({ member: 'event.listen', event: name });
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    const entry = { event: name, handler };
    const refused = 'plugin:event|listen' in replies ? answer('plugin:event|listen') : Promise.resolve(null);
    listeners.push(entry);
    return refused.then(
      () => {
        let done = false;
        return function unlisten() {
          if (!done) {
            done = true;
            calls.push({ member: 'unlisten', event: name });
            const i = listeners.indexOf(entry);
            if (i >= 0) listeners.splice(i, 1);
          }
          return Promise.resolve();
        };
      },
      (error) => {
        const i = listeners.indexOf(entry);
        if (i >= 0) listeners.splice(i, 1);
        throw error;
      },
    );
  }

  const members = {};
  if (!without.has('invoke')) members.invoke = invoke;
  if (!without.has('currentWindow')) {
    members.currentWindow = Object.freeze({
      minimize: windowCall('minimize', 'plugin:window|minimize'),
      close: windowCall('close', 'plugin:window|close'),
      startDragging: windowCall('startDragging', 'plugin:window|start_dragging'),
    });
  }
  members.event = Object.freeze({ listen });
  Object.defineProperty(target, 'MyrelbrookShell', { value: Object.freeze(members), enumerable: true });

  // The test's side: not part of the bridge, so not enumerable.
  Object.defineProperty(target, '__fakeShell', {
    value: Object.freeze({
      calls: () => JSON.parse(JSON.stringify(calls)),
      script: (command, reply) => {
        replies[command] = reply;
      },
      // Answers the oldest call held by a {pending: true} reply: {value} or {error}.
      settle: (command, reply) => {
        const i = pending.findIndex((entry) => entry.command === command);
        if (i < 0) return false;
        const [entry] = pending.splice(i, 1);
        if (reply !== null && typeof reply === 'object' && 'error' in reply) entry.reject(String(reply.error));
        else entry.resolve(reply?.value ?? null);
        return true;
      },
      emit: (event, payload) => {
        let delivered = 0;
        for (const entry of listeners.slice()) {
          if (entry.event !== event) continue;
          delivered++;
          try {
            entry.handler({ event, payload });
          } catch (error) {
            setTimeout(() => {
              throw error;
            }, 0);
          }
        }
        return delivered;
      },
    }),
  });
}

/** Adds the fake to every document the page loads from now on. */
export function installFakeShell(page, options = {}) {
  return page.addInitScript(fakeShell, options);
}

export const shellCallsOf = (page) => page.evaluate(() => window.__fakeShell.calls());

/** Delivers {event, payload} to the page's listeners; resolves to how many got it. */
export const emitShellEvent = (page, event, payload) =>
  page.evaluate(([name, value]) => window.__fakeShell.emit(name, value), [event, payload]);

/** Answers the oldest held call of `command` with {value} or {error}; resolves to whether one was held. */
export const settleShellCall = (page, command, reply) =>
  page.evaluate(([name, value]) => window.__fakeShell.settle(name, value), [command, reply]);

export const scriptShellReply = (page, command, reply) =>
  page.evaluate(([name, value]) => window.__fakeShell.script(name, value), [command, reply]);

/**
 * The member tree of the global: names, kinds and frozenness, keys sorted.
 * tests/gui/platform_gui_test.cpp builds the same tree from the real bridge;
 * both must equal tests/fixtures/shell-members.json.
 */
export function memberTree(holder, name = SHELL_GLOBAL) {
  const describe = (value) => {
    if (typeof value === 'function') return 'function';
    if (value === null || typeof value !== 'object') return typeof value;
    const members = {};
    for (const key of Object.keys(value).sort()) members[key] = describe(value[key]);
    return { frozen: Object.isFrozen(value), members };
  };
  const d = Object.getOwnPropertyDescriptor(holder, name);
  if (!d) return null;
  return { writable: d.writable, configurable: d.configurable, enumerable: d.enumerable, value: describe(d.value) };
}
