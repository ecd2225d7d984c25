// Drawn title bar of the frameless desktop windows: minimise, close and
// window dragging through the shell's current-window handle.

import { attempt, shellFromGlobal, windowHandleFrom } from './shell-api.js';

const DRAG_REGION = '[data-window-drag]';
// Presses on interactive elements keep their own meaning, even inside a drag region.
const INTERACTIVE =
  'button, input, select, textarea, a, [role="button"], [role="combobox"], [role="listbox"], [role="option"]';

const MINIMIZE_FAILED = 'Не удалось свернуть окно.';
const CLOSE_FAILED = 'Не удалось закрыть окно.';
const DRAG_FAILED = 'Не удалось переместить окно.';

export function isWindowDragStart(event) {
  if (!event || event.button !== 0) return false;
  const target = event.target;
  if (!target || typeof target.closest !== 'function') return false;
  if (!target.closest(DRAG_REGION)) return false;
  return !target.closest(INTERACTIVE);
}


export function createWindowControls(options = {}) {
  const document = options.document ?? globalThis.document;
  const api = 'api' in options ? windowHandleFrom(options.api) : (shellFromGlobal()?.currentWindow ?? null);
  const logger = options.console ?? globalThis.console;

  if (!document || !document.getElementById('windowControls') || !api) {
    return { close() {} };
  }

  const currentWindow = api;
  document.documentElement.classList.add('desktop-window');

  const errorLine = document.getElementById('windowControlError');
  const minimizeButton = document.getElementById('minimizeWindow');
  const closeButton = document.getElementById('closeWindow');

  function run(operation, message) {
    if (errorLine) errorLine.textContent = '';
    attempt(operation).catch((error) => {
      if (errorLine) errorLine.textContent = message;
      logger.warn(message, error);
    });
  }

  const onMinimize = () => run(() => currentWindow.minimize(), MINIMIZE_FAILED);
  const onClose = () => run(() => currentWindow.close(), CLOSE_FAILED);
  const onPointerDown = (event) => {
    if (!isWindowDragStart(event)) return;
    event.preventDefault();
    run(() => currentWindow.startDragging(), DRAG_FAILED);
  };

  minimizeButton?.addEventListener('click', onMinimize);
  closeButton?.addEventListener('click', onClose);
  document.addEventListener('pointerdown', onPointerDown);

  let closed = false;
  return {
    close() {
      if (closed) return;
      closed = true;
      minimizeButton?.removeEventListener('click', onMinimize);
      closeButton?.removeEventListener('click', onClose);
      document.removeEventListener('pointerdown', onPointerDown);
    },
  };
}
