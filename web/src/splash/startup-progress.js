// Follows the interface release check that runs while the launcher starts and
// renders it into the splash. Payloads come from the local server unchecked,
// so every field is validated before it reaches the page.

import { attempt, shellFrom, shellFromGlobal } from '../frame/shell-api.js';

const EVENT_NAME = 'launcher-ui-progress';
const MEBIBYTE = 1048576;

const HEADINGS = {
  checking: 'Проверяем обновление интерфейса…',
  downloading: 'Скачиваем интерфейс…',
  verifying: 'Проверяем интерфейс…',
  ready: 'Открываем лаунчер…',
  offline: 'Нет сети · открываем установленный интерфейс',
  rollback: 'Восстанавливаем рабочий интерфейс…',
  error: 'Открываем установленный интерфейс…',
};
const DEFAULT_HEADING = 'Запускаем лаунчер…';
const DEFAULT_MESSAGE = 'Пожалуйста, подождите.';

function headingFor(phase) {
  // Own entries only: "constructor" and friends get the default heading.
  if (typeof phase === 'string' && Object.prototype.hasOwnProperty.call(HEADINGS, phase)) {
    return HEADINGS[phase];
  }
  return DEFAULT_HEADING;
}

function asPayload(payload) {
  return payload !== null && typeof payload === 'object' ? payload : {};
}

function mebibytes(bytes) {
  return (bytes / MEBIBYTE).toFixed(1);
}

export function renderUiDownload(document, payload) {
  const data = asPayload(payload);
  const bar = document.getElementById('uiProgress');
  const text = document.getElementById('uiProgressText');

  const downloaded = Math.max(0, Number.isFinite(data.downloaded) ? data.downloaded : 0);
  const total = Number.isFinite(data.total) && data.total > 0 ? data.total : null;

  if (total !== null) {
    if (bar) {
      bar.max = total;
      bar.value = Math.min(total, downloaded);
    }
    if (text) text.textContent = `${mebibytes(downloaded)} из ${mebibytes(total)} МБ`;
  } else {
    // No value attribute: the bar shows as indeterminate.
    bar?.removeAttribute('value');
    if (text) text.textContent = `${mebibytes(downloaded)} МБ`;
  }
}

export function renderStartupProgress(document, payload) {
  const data = asPayload(payload);
  const heading = document.getElementById('heading');
  const message = document.getElementById('message');
  const activity = document.getElementById('startupActivity');
  const bar = document.getElementById('uiProgress');
  const text = document.getElementById('uiProgressText');

  if (heading) heading.textContent = headingFor(data.phase);
  if (message) {
    message.textContent =
      typeof data.message === 'string' && data.message !== '' ? data.message : DEFAULT_MESSAGE;
  }

  const downloading = data.phase === 'downloading';
  if (activity) activity.hidden = downloading;
  if (bar) bar.hidden = !downloading;
  if (text) text.hidden = !downloading;
  if (downloading) renderUiDownload(document, data);
}

function endSubscription(unlisten) {
  try {
    Promise.resolve(unlisten()).catch(() => {});
  } catch {
    // Ending is best effort: the page is going away anyway.
  }
}

export function createStartupUiProgress(options = {}) {
  const document = options.document ?? globalThis.document;
  const shell = 'native' in options ? shellFrom(options.native) : shellFromGlobal();
  const logger = options.console ?? globalThis.console;

  const listen = shell?.listen;
  if (!document || !listen) {
    return { close() {} };
  }

  let closed = false;
  let unlisten = null;

  const onEvent = (event) => {
    if (closed) return;
    renderStartupProgress(document, event && typeof event === 'object' ? event.payload : undefined);
  };

  attempt(() => listen(EVENT_NAME, onEvent)).then(
    (end) => {
      if (typeof end !== 'function') return;
      if (closed) endSubscription(end);
      else unlisten = end;
    },
    (error) => {
      logger.warn('UI startup progress unavailable:', String(error));
    },
  );

  return {
    close() {
      if (closed) return;
      closed = true;
      if (unlisten) {
        const end = unlisten;
        unlisten = null;
        endSubscription(end);
      }
    },
  };
}
