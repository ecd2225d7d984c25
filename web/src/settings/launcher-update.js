// Update button and download panel of the launcher's self-update. Made only
// inside the desktop shell (it needs the shell's command call); the updater
// it creates decides when to check and install, this draws its reports.
import { LifetimeScope } from '../frame/lifetime-scope.js';
import { attempt } from '../frame/shell-api.js';
import { capabilities } from '../main/ui-state.js';
import { revealInScrollBox } from '../frame/reveal.js';
import {
  createLauncherUpdater,
  errorText,
  parseProgress,
  progressButtonText,
  updateErrorMessage,
  UPDATE_TEXT,
} from './launcher-updater.js';

const TEXT = Object.freeze({
  check: 'Проверить обновление',
  checking: 'Проверяем…',
  current: 'Актуальная версия',
  managed: 'Обновляется через pacman',
  waiting: (version) => `Обновление ${version} · после завершения работы`,
  installing: 'Обновляем…',
  installingTitle: (version) => `Обновляем до ${version}…`,
  restarting: 'Перезапускаем…',
  restartingTitle: 'Перезапускаем лаунчер…',
  retry: 'Повторить обновление',
  retryTitle: 'Ошибка обновления · повторить',
  bytesOf: ' из ',
});

export const FIRST_TICK_MS = 1500;
export const TICK_MS = 5000;
const PROGRESS_EVENT = 'launcher-update-progress';
const DISABLED_PHASES = new Set(['checking', 'installing', 'restarting', 'waiting']);

// Button text, title and error line of one state report.
export function reportView(report) {
  const version = String(report.version ?? '');
  const views = {
    checking: [TEXT.checking, TEXT.checking],
    current: [TEXT.check, TEXT.current],
    managed: [TEXT.check, TEXT.managed],
    waiting: [TEXT.check, TEXT.waiting(version)],
    installing: [TEXT.installing, TEXT.installingTitle(version)],
    restarting: [TEXT.restarting, TEXT.restartingTitle],
    error: [TEXT.retry, TEXT.retryTitle],
  };
  const [text, title] = views[report.phase] ?? [TEXT.check, ''];
  const failed = Object.hasOwn(report, 'error');
  return {
    text,
    title,
    disabled: DISABLED_PHASES.has(report.phase),
    error: failed ? updateErrorMessage(report.error, report.stage) : '',
  };
}

export function createLauncherUpdateController(options = {}) {
  const {
    $,
    state,
    renderAccess = () => {},
    formatBytes = (bytes) => `${bytes} Б`,
    shell,
    setTimeout = globalThis.setTimeout.bind(globalThis),
    clearTimeout = globalThis.clearTimeout.bind(globalThis),
    setInterval = globalThis.setInterval.bind(globalThis),
    clearInterval = globalThis.clearInterval.bind(globalThis),
    now = () => Date.now(),
    console: logger = globalThis.console,
  } = options;

  const scope = new LifetimeScope();
  const button = $('#updateLauncher');
  const label = button?.querySelector('span') ?? button;
  const errorLine = $('#launcherUpdateError');
  let acceptingProgress = false;

  const setButtonText = (text) => {
    if (label) label.textContent = text;
  };

  const downloadView = {
    panel: $('#launcherDownloadPanel'),
    percent: $('#launcherDownloadPercent'),
    progress: $('#launcherDownloadProgress'),
    fill: $('#launcherDownloadFill'),
    bytes: $('#launcherDownloadBytes'),
    hero: $('#launcherHero'),
    hide() {
      this.panel?.classList.add('hidden');
      this.hero?.classList.remove('has-launcher-download');
    },
    show(progress) {
      this.panel?.classList.toggle('indeterminate', !progress.known);
      if (this.percent) this.percent.textContent = progress.known ? `${progress.percent}%` : '';
      if (this.bytes) {
        this.bytes.textContent = progress.known
          ? `${formatBytes(progress.downloaded)}${TEXT.bytesOf}${formatBytes(progress.total)}`
          : UPDATE_TEXT.sizeUnknown;
      }
      if (this.fill) this.fill.style.width = progress.known ? `${progress.percent}%` : '';
      if (progress.known) this.progress?.setAttribute('aria-valuenow', String(progress.percent));
      else this.progress?.removeAttribute('aria-valuenow');
      this.panel?.classList.remove('hidden');
      this.hero?.classList.add('has-launcher-download');
    },
  };

  function render(report) {
    if (scope.closed) return;
    acceptingProgress = report.phase === 'checking';
    downloadView.hide();
    const view = reportView(report);
    if (button) {
      button.disabled = view.disabled;
      button.title = view.title;
    }
    setButtonText(view.text);
    if (errorLine) {
      const appeared = view.error !== '' && (errorLine.classList.contains('hidden') || errorLine.textContent !== view.error);
      errorLine.textContent = view.error;
      errorLine.classList.toggle('hidden', view.error === '');
      // A new error comes into view with its button, wherever the tab was scrolled.
      if (appeared) revealInScrollBox(errorLine.closest?.('.launcher-updates') ?? errorLine);
    }
    renderAccess();
    if (Object.hasOwn(report, 'error')) logger?.warn('Launcher update failed:', errorText(report.error) || String(report.error));
  }

  function onProgress(event) {
    if (scope.closed || !acceptingProgress) return;
    const progress = parseProgress(event?.payload);
    if (!progress) return;
    if (progress.done) {
      downloadView.hide();
      acceptingProgress = false;
    } else {
      downloadView.show(progress);
    }
    setButtonText(progressButtonText(progress));
  }

  downloadView.hide();
  button?.classList.remove('hidden');
  setButtonText(TEXT.check);

  const updater = createLauncherUpdater({
    invoke: (command) => attempt(() => shell.invoke(command)),
    isBusy: () => capabilities(state).updateBusy,
    getChannel: () => state.launcherUpdateChannel || 'stable',
    onState: render,
    now,
  });
  state.launcherUpdater = updater;
  scope.own(() => {
    updater.close();
    if (state.launcherUpdater === updater) downloadView.hide();
  });

  if (shell?.listen) {
    attempt(() => shell.listen(PROGRESS_EVENT, onProgress)).then(
      (unlisten) => {
        if (typeof unlisten === 'function') scope.own(() => unlisten());
      },
      (error) => {
        if (!scope.closed) logger?.warn('Launcher update progress unavailable:', error);
      },
    );
  } else {
    logger?.warn('Launcher update progress unavailable:', 'no event subscription');
  }

  if (button) scope.listen(button, 'click', () => updater.tick({ force: true }));

  const first = setTimeout(() => updater.tick(), FIRST_TICK_MS);
  const every = setInterval(() => updater.tick(), TICK_MS);
  scope.own(() => {
    clearTimeout(first);
    clearInterval(every);
  });

  return {
    updater,
    close() {
      scope.close();
    },
  };
}
