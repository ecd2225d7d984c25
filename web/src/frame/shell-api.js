// The desktop shell's bridge, the one place that knows its shape. Without it
// the page runs in a plain browser.

/**
 * The global the launcher's web views install as `MyrelbrookShell` (frozen).
 * Promises reject with plain strings.
 * @typedef {object} MyrelbrookShellGlobal
 * @property {(command: string, args?: object) => Promise<unknown>} invoke
 * @property {{minimize(): Promise<void>, close(): Promise<void>, startDragging(): Promise<void>}} currentWindow
 * @property {{listen(name: string, handler: (event: {event: string, payload: unknown}) => void): Promise<() => void>}} event
 */

/**
 * The facilities found on a bridge object; each is null when missing.
 * @typedef {object} ShellApi
 * @property {((command: string, args?: object) => Promise<unknown>) | null} invoke
 * @property {MyrelbrookShellGlobal['currentWindow'] | null} currentWindow
 * @property {((name: string, handler: Function) => Promise<() => void>) | null} listen
 */

function isObject(value) {
  return value !== null && (typeof value === 'object' || typeof value === 'function');
}

export function windowHandleFrom(value) {
  return isObject(value) &&
    typeof value.minimize === 'function' &&
    typeof value.close === 'function' &&
    typeof value.startDragging === 'function'
    ? value
    : null;
}

/**
 * @param {unknown} bridge a MyrelbrookShellGlobal, or anything else
 * @returns {ShellApi | null} null when there is no bridge at all
 */
export function shellFrom(bridge) {
  if (!isObject(bridge)) return null;
  const invoke = typeof bridge.invoke === 'function' ? bridge.invoke.bind(bridge) : null;
  const events = isObject(bridge.event) ? bridge.event : null;
  const listen = events && typeof events.listen === 'function' ? events.listen.bind(events) : null;
  return { invoke, currentWindow: windowHandleFrom(bridge.currentWindow), listen };
}

/** @returns {ShellApi | null} */
export function shellFromGlobal(global = globalThis) {
  return shellFrom(global?.MyrelbrookShell);
}

// Runs a bridge call; a synchronous throw becomes a rejection.
export function attempt(fn) {
  try {
    return Promise.resolve(fn());
  } catch (error) {
    return Promise.reject(error);
  }
}
