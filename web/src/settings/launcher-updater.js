// State machine of the launcher's self-update: when to look for a release,
// when to hand a prepared one to the installer, when to drop it. No DOM here;
// the shell's commands, the clock and the busy check are injected.

export const UPDATE_TEXT = Object.freeze({
  channelChanged: 'Канал обновления изменился. Повторите проверку.',
  notPrepared: 'Обновление не подготовлено',
  diskFull: 'Недостаточно места на диске. Освободите место и повторите обновление.',
  verification: 'Не удалось проверить файл обновления. Повторите загрузку.',
  installFailed: 'Не удалось установить обновление. Проверьте доступ к папке лаунчера и повторите попытку.',
  downloadFailed: 'Не удалось загрузить обновление. Проверьте соединение и повторите попытку.',
  sizeUnknown: 'Размер файла пока неизвестен',
  downloading: 'Скачиваем обновление…',
  downloadingPercent: (percent) => `Скачиваем обновление · ${percent}%`,
});

export const CHECK_INTERVAL_MS = 900000;
export const RETRY_MS = 60000;

const COMMANDS = Object.freeze({
  prepare: 'prepare_launcher_update',
  install: 'install_launcher_update',
  cancel: 'cancel_launcher_update',
});

const IDLE = Object.freeze({ name: 'idle' });

const DISK = /ENOSPC|EDQUOT|no space left|disk (?:is )?full|quota exceeded/i;
const CYRILLIC = /[А-Яа-яЁё]/;
const VERIFICATION = /signature|checksum|hash|verification/i;

// Native failures arrive as plain strings; our own as Error objects.
export function errorText(error) {
  if (error !== null && typeof error === 'object' && typeof error.message === 'string') return error.message;
  if (typeof error === 'string') return error;
  return '';
}

export function updateErrorMessage(error, stage) {
  const text = errorText(error);
  if (DISK.test(text)) return UPDATE_TEXT.diskFull;
  if (CYRILLIC.test(text)) return text;
  if (VERIFICATION.test(text)) return UPDATE_TEXT.verification;
  if (stage === 'installing') return UPDATE_TEXT.installFailed;
  return UPDATE_TEXT.downloadFailed;
}

const isCount = (value) => typeof value === 'number' && Number.isFinite(value) && value >= 0;

// One progress payload read: null when it must be ignored. `done` means the
// download is complete and the panel goes away.
export function parseProgress(payload) {
  const downloaded = payload?.downloaded;
  if (!isCount(downloaded)) return null;
  const total = payload.total;
  const known = typeof total === 'number' && Number.isFinite(total) && total > 0;
  if (known && downloaded >= total) return { done: true, known, downloaded, total, percent: 100 };
  return {
    done: false,
    known,
    downloaded,
    total: known ? total : null,
    percent: known ? Math.floor((downloaded / total) * 100) : null,
  };
}

export function progressButtonText(progress) {
  return progress.percent === null ? UPDATE_TEXT.downloading : UPDATE_TEXT.downloadingPercent(progress.percent);
}

const hasText = (value) => typeof value === 'string' && value !== '';

export function createLauncherUpdater(options = {}) {
  const {
    invoke,
    isBusy = () => false,
    onState = () => {},
    getChannel = () => 'stable',
    now = () => Date.now(),
  } = options;

  let phase = IDLE;
  let generation = {};
  let nextCheck = null;
  let cancellation = null;
  let cancellationRequired = false;
  let closed = false;

  const report = (value) => {
    if (!closed) onState(value);
  };

  function cancel() {
    if (cancellation) return cancellation;
    cancellationRequired = true;
    const running = Promise.resolve()
      .then(() => invoke(COMMANDS.cancel))
      .then(
        () => {
          if (cancellation === running) cancellation = null;
          cancellationRequired = false;
        },
        (error) => {
          // cancellationRequired stays set: the next check tries again first.
          if (cancellation === running) cancellation = null;
          report({ phase: 'error', error });
          throw error;
        },
      );
    cancellation = running;
    return running;
  }

  async function check() {
    const channel = getChannel();
    const mine = { name: 'checking', generation, channel };
    phase = mine;
    report({ phase: 'checking', channel });
    try {
      if (cancellationRequired) {
        await cancel();
        if (mine.generation !== generation) return;
      }
      const reply = await invoke(COMMANDS.prepare);
      if (mine.generation !== generation) return;
      if (getChannel() !== channel) {
        // The channel moved under us (a settings load copies it without
        // invalidating): check the new one at the next tick, which also
        // replaces the "checking" report on the button.
        nextCheck = null;
        return;
      }
      if (hasText(reply?.channel) && reply.channel !== channel) {
        nextCheck = now() + RETRY_MS;
        report({ phase: 'error', error: UPDATE_TEXT.channelChanged });
        return;
      }
      nextCheck = now() + CHECK_INTERVAL_MS;
      if (reply?.available === true) {
        phase = { name: 'prepared', update: { ...reply, channel } };
      } else if (reply?.managedBy !== undefined && reply?.managedBy !== null) {
        report({ phase: 'managed', managedBy: reply.managedBy });
      } else {
        report({ phase: 'current' });
      }
    } catch (error) {
      if (mine.generation === generation) {
        nextCheck = now() + RETRY_MS;
        report({ phase: 'error', stage: 'checking', error });
      }
    } finally {
      if (phase === mine) phase = IDLE;
    }
  }

  async function install() {
    const { update } = phase;
    if (update.channel !== getChannel()) {
      phase = IDLE;
      nextCheck = null;
      return;
    }
    if (isBusy()) {
      report({ phase: 'waiting', version: update.version });
      return;
    }
    phase = { name: 'installing', update };
    report({ phase: 'installing', version: update.version });
    try {
      const accepted = await invoke(COMMANDS.install);
      if (closed) return;
      if (accepted !== true) throw new Error(UPDATE_TEXT.notPrepared);
      phase = { name: 'restarting' };
      report({ phase: 'restarting' });
    } catch (error) {
      phase = IDLE;
      nextCheck = now() + RETRY_MS;
      report({ phase: 'error', stage: 'installing', error });
    }
  }

  return {
    get installing() {
      return phase.name === 'installing' || phase.name === 'restarting';
    },
    get phase() {
      return phase.name;
    },
    async tick({ force = false } = {}) {
      if (closed) return;
      if (phase.name === 'idle' && (force || nextCheck === null || now() >= nextCheck)) await check();
      if (!closed && phase.name === 'prepared') await install();
    },
    invalidate() {
      if (closed || phase.name === 'installing' || phase.name === 'restarting') return;
      generation = {};
      phase = IDLE;
      nextCheck = null;
      cancel().catch(() => {});
    },
    close() {
      closed = true;
    },
  };
}
