// Draws the launch panel of the main screen from the shared state: state and
// detail lines, progress bar, access notice, failure actions and the enabled
// state of the main controls. The text side is pure and exported.
import { domSetters } from '../frame/dom-setters.js';
import { capabilities, errorLine, installationFailure, isInstalled, shownGameFailure } from './ui-state.js';
import { watchScrollCue } from '../frame/scroll-cue.js';

const TEXT = Object.freeze({
  bytes: ['Б', 'КБ', 'МБ', 'ГБ'],
  perSecond: '/с',
  of: ' из ',
  dot: ' · ',
  checking: 'Проверяем файлы',
  checked: 'Проверено ',
  checkingUncounted: 'Дождитесь завершения проверки',
  cleaning: 'Очищаем сборку',
  cleaningDefault: 'Подготавливаем чистую установку',
  downloading: 'Устанавливаем файлы',
  retrying: 'Повторяем: ',
  forge: 'Устанавливаем Forge',
  gameReady: 'Minecraft запущен',
  gameReadyDetail: 'Игра работает',
  gameStarting: 'Запускаем Minecraft…',
  elapsed: ' · прошло ',
  seconds: ' сек.',
  exitFailure: 'Minecraft завершился с ошибкой',
  launchFailure: 'Ошибка запуска Minecraft',
  failureDetail: 'Подробности доступны в журнале игры.',
  preparationFailure: 'Ошибка подготовки',
  play: 'Играть',
  install: 'Установить',
  buildReady: 'Сборка готова',
  readyOf: 'Готово ',
  installedDetail: 'Проверим файлы и докачаем недостающее перед запуском',
  notInstalled: 'Сборка ещё не установлена',
  notInstalledDetail: 'Установим Minecraft, моды и необходимые файлы',
  noModCount: '—',
});

const RUNTIME_LABELS = Object.freeze({
  java: (event) => textOf(event.message) || 'Подготавливаем Java',
  metadata: () => 'Получаем данные Minecraft',
  client: (event, moving) => (moving ? 'Скачиваем Minecraft' : 'Подготавливаем Minecraft'),
  libraries: (event, moving) => (moving ? 'Скачиваем библиотеки' : 'Подготавливаем библиотеки'),
  assets: (event, moving) => (moving ? 'Скачиваем ресурсы Minecraft' : 'Подготавливаем ресурсы Minecraft'),
  forge: () => 'Устанавливаем Forge',
  indexing: () => 'Проверяем Minecraft runtime',
  runtime: (event) => textOf(event.message) || 'Подготавливаем Minecraft',
});

const PHASE_ACTIVITY = Object.freeze({
  checking: 'Проверяем локальные файлы',
  cleaning: 'Очищаем управляемые файлы',
  downloading: 'Устанавливаем файлы сборки',
  retrying: 'Повторяем скачивание',
});

const TYPE_ACTIVITY = Object.freeze({
  'clean-install-start': 'Очищаем управляемые файлы',
  'clean-install-complete': 'Чистая установка подготовлена',
  'clean-install-error': 'Ошибка чистой установки',
  'repair-start': 'Проверяем сборку',
  'repair-complete': 'Файлы готовы',
  'repair-error': 'Ошибка установки файлов',
  'runtime-start': 'Подготавливаем Minecraft runtime',
  'runtime-complete': 'Minecraft runtime готов',
  'runtime-error': 'Ошибка Minecraft runtime',
  'game-start': 'Minecraft запускается',
  'game-ready': 'Minecraft запущен',
  'game-exit': 'Minecraft завершён',
  'game-error': 'Ошибка запуска Minecraft',
});

const isPositive = (n) => typeof n === 'number' && Number.isFinite(n) && n > 0;
const hasTotal = (total) => total !== undefined && total !== null && total !== 0;

export function formatBytes(n) {
  if (!isPositive(n)) return `0 ${TEXT.bytes[0]}`;
  const index = Math.min(3, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  const value = n / 1024 ** index;
  const shown = value >= 10 || index === 0 ? Math.round(value).toString() : value.toFixed(1);
  return `${shown} ${TEXT.bytes[index]}`;
}

export function formatSpeed(n) {
  return isPositive(n) ? `${formatBytes(n)}${TEXT.perSecond}` : '';
}

// Every width written is held within 0…100; a non-finite result counts as 0.
export function clampPercent(value) {
  return Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;
}

export function runtimePhaseLabel(event) {
  const label = Object.hasOwn(RUNTIME_LABELS, event?.phase ?? '') ? RUNTIME_LABELS[event.phase] : null;
  return label ? label(event, isPositive(event.bytesPerSecond)) : undefined;
}

export function activityText(event) {
  return (
    runtimePhaseLabel(event) ??
    (Object.hasOwn(PHASE_ACTIVITY, event?.phase ?? '') ? PHASE_ACTIVITY[event.phase] : undefined) ??
    (Object.hasOwn(TYPE_ACTIVITY, event?.type ?? '') ? TYPE_ACTIVITY[event.type] : undefined)
  );
}

const isMissing = (value) => value === undefined || value === null || value === '';
// A field the event lacks is left out of its line, never printed as "undefined".
const textOf = (value) => (typeof value === 'string' || typeof value === 'number' ? String(value) : '');

// "5 из 10"; a missing done count reads 0 beside a total, a missing total is
// left out, and with neither there is no count at all.
function countText(done, total) {
  if (isMissing(total)) return isMissing(done) ? '' : textOf(done);
  return `${isMissing(done) ? 0 : textOf(done)}${TEXT.of}${textOf(total)}`;
}

const withCounts = (label, event) => {
  const counts = countText(event.completed, event.total);
  return counts ? `${label}${TEXT.dot}${counts}` : label;
};

// "5 Б из 10 Б"; with no total known only what has arrived, never "из 0 Б".
const transferredText = (bytes, total) =>
  total === undefined || total === null ? formatBytes(bytes) : `${formatBytes(bytes)}${TEXT.of}${formatBytes(total)}`;

const joinDot = (...parts) => parts.filter((part) => part !== '').join(TEXT.dot);

function countPercent(done, total) {
  if (!hasTotal(total)) return 100;
  return clampPercent((done / total) * 100);
}

function pairPercent(event) {
  for (const [part, total] of [
    ['bytes', 'totalBytes'],
    ['fileBytes', 'fileTotalBytes'],
    ['completed', 'total'],
  ]) {
    if (hasTotal(event[total])) return clampPercent(((event[part] ?? 0) / event[total]) * 100);
  }
  return undefined;
}

// What a progress event shows: {status?, width?, detail?} or {transfer: {path,
// rate}}; `kind` says how it is drawn ("game", "none" or "install").
export function progressView(event) {
  const phase = event?.phase;
  if (event?.type === 'game-launch-progress') return { kind: 'game' };
  switch (phase) {
    case 'checking': {
      const counts = countText(event.completed, event.total);
      // Without counts the line still changes, so no earlier count stays beside it.
      return {
        kind: 'install',
        status: withCounts(TEXT.checking, event),
        width: countPercent(event.completed, event.total),
        detail: counts ? `${TEXT.checked}${counts}` : TEXT.checkingUncounted,
      };
    }
    case 'cleaning':
      return {
        kind: 'install',
        status: withCounts(TEXT.cleaning, event),
        width: countPercent(event.completed, event.total),
        detail: textOf(event.path) || TEXT.cleaningDefault,
      };
    case 'downloading':
      return {
        kind: 'install',
        status: withCounts(TEXT.downloading, event),
        width: isPositive(event.totalBytes) ? clampPercent((event.bytes / event.totalBytes) * 100) : 0,
        transfer: {
          path: joinDot(textOf(event.path), transferredText(event.bytes, event.totalBytes)),
          rate: formatSpeed(event.bytesPerSecond),
        },
      };
    case 'retrying': {
      const path = textOf(event.path);
      return { kind: 'install', transfer: { path: path ? `${TEXT.retrying}${path}` : PHASE_ACTIVITY.retrying, rate: '' } };
    }
    default:
      break;
  }
  const label = runtimePhaseLabel(event);
  if (label === undefined) return { kind: 'none' };
  if (phase === 'forge') return { kind: 'install', status: label, detail: TEXT.forge };
  let subject = textOf(event.path);
  if (!subject) {
    subject = hasTotal(event.total) ? `${label}${TEXT.dot}${countText(event.completed, event.total)}` : label;
  }
  if (isPositive(event.totalBytes)) {
    subject += `${TEXT.dot}${formatBytes(event.bytes ?? 0)}${TEXT.of}${formatBytes(event.totalBytes)}`;
  }
  if (isPositive(event.fileTotalBytes)) {
    subject += `${TEXT.dot}${formatBytes(event.fileBytes ?? 0)}${TEXT.of}${formatBytes(event.fileTotalBytes)}`;
  }
  const view = { kind: 'install', status: label, transfer: { path: subject, rate: formatSpeed(event.bytesPerSecond) } };
  const width = pairPercent(event);
  if (width !== undefined) view.width = width;
  return view;
}

// Percent of a build status or repair reply.
export function statusPercent(status) {
  if (!hasTotal(status?.total)) return 100;
  return clampPercent(Math.round((status.ready / status.total) * 100));
}

export function elapsedSeconds(startedAt, now) {
  if (typeof startedAt !== 'number' || !Number.isFinite(startedAt)) return 0;
  return Math.max(0, Math.floor((now - startedAt) / 1000));
}

export function createMainScreenRenderer(options = {}) {
  const { state, $, now = () => Date.now() } = options;
  const self = { state, $, transferPath: null, transferRate: null, transferVisible: false };

  const { setText, setHidden, setDisabled } = domSetters($);
  // The server list fades its cut edge while rows run past it.
  const stopServerCue = watchScrollCue($?.('#servers'));
  const setWidth = (percent) => {
    const bar = $('#progress');
    if (bar) bar.style.width = `${clampPercent(percent)}%`;
  };

  function renderDetail(text) {
    const detail = $('#detail');
    self.transferVisible = false;
    if (!detail) return;
    const value = text === undefined || text === null ? '' : String(text);
    detail.className = '';
    detail.textContent = value;
    detail.title = value;
  }

  function renderTransferDetail(path, rate = '') {
    const detail = $('#detail');
    if (!detail) return;
    if (!self.transferPath) {
      self.transferPath = detail.ownerDocument.createElement('span');
      self.transferPath.className = 'progress-subject';
      self.transferRate = detail.ownerDocument.createElement('span');
      self.transferRate.className = 'progress-speed';
    }
    const pathText = String(path ?? '');
    const rateText = String(rate ?? '');
    if (self.transferPath.textContent !== pathText) {
      self.transferPath.textContent = pathText;
      self.transferPath.title = pathText;
    }
    if (self.transferRate.textContent !== rateText) self.transferRate.textContent = rateText;
    if (!self.transferVisible) {
      detail.className = 'progress-detail';
      detail.replaceChildren(self.transferPath, self.transferRate);
      self.transferVisible = true;
    }
  }

  function renderAccess() {
    const access = state.gameAccess;
    let notice = '';
    if (access?.allowed === false) notice = access.message ?? '';
    else if (access?.maintenance?.showInLauncher) notice = access.maintenance.message ?? '';
    const maintenance = $('#maintenance');
    if (maintenance) {
      maintenance.textContent = notice;
      maintenance.classList.toggle('hidden', !notice);
    }
    const can = capabilities(state);
    setDisabled('#play', !can.play);
    setDisabled('#repair', !can.repair);
    setDisabled('#cleanInstall', !can.repair);
    setDisabled('#gameProfile', !can.selectProfile);
    setDisabled('#settingsButton', !can.settings);
    setText('#play', isInstalled(state.profile) ? TEXT.play : TEXT.install);
  }

  function renderGameState() {
    if (!state.gameRunning) return;
    setHidden('#gameFailureActions', true);
    renderAccess();
    if (state.gameReady) {
      setText('#status', TEXT.gameReady);
      renderDetail(TEXT.gameReadyDetail);
    } else {
      setText('#status', TEXT.gameStarting);
      const seconds = elapsedSeconds(state.gameStartedAt, now());
      renderDetail(`${state.launchStage}${TEXT.elapsed}${seconds}${TEXT.seconds}`);
    }
  }

  function renderGameFailure() {
    const failure = shownGameFailure(state);
    setHidden('#gameFailureActions', !failure);
    if (!failure) return false;
    setText('#status', failure.type === 'game-exit' ? TEXT.exitFailure : TEXT.launchFailure);
    renderDetail(textOf(failure.message) || TEXT.failureDetail);
    return true;
  }

  function renderInstallationFailure() {
    const failure = installationFailure(state);
    if (!failure) return false;
    setText('#status', TEXT.preparationFailure);
    renderDetail(errorLine(failure));
    return true;
  }

  function renderStatus(status) {
    const build = state.profile;
    const modCount = build?.modCount ?? TEXT.noModCount;
    setText('#modCount', String(modCount));
    setWidth(statusPercent(status));
    if (isInstalled(build)) {
      const complete = status?.ready === status?.total && build?.runtime?.ready === true;
      setText('#status', complete ? TEXT.buildReady : `${TEXT.readyOf}${status?.ready}${TEXT.of}${status?.total}`);
      renderDetail(TEXT.installedDetail);
    } else {
      setText('#status', TEXT.notInstalled);
      renderDetail(TEXT.notInstalledDetail);
    }
    renderAccess();
    renderGameFailure();
    renderInstallationFailure();
  }

  function renderProgress(event) {
    const text = activityText(event);
    if (text) setText('#eventText', text);
    const view = progressView(event);
    if (view.kind === 'game') {
      renderGameState();
      return;
    }
    if (view.kind !== 'install') return;
    if (view.status !== undefined) setText('#status', view.status);
    if (view.width !== undefined) setWidth(view.width);
    if (view.transfer) renderTransferDetail(view.transfer.path, view.transfer.rate);
    else if (view.detail !== undefined) renderDetail(view.detail);
  }

  return {
    renderGameState,
    renderGameFailure,
    renderAccess,
    renderStatus,
    renderDetail,
    renderTransferDetail,
    renderProgress,
    renderInstallationFailure,
    activityText,
    formatBytes,
    formatSpeed,
    close() {
      stopServerCue();
    },
  };
}
