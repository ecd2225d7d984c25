// Shared state record of the launcher page and the plain functions over it.
// Version, epoch and opening tokens are fresh empty objects compared by
// identity only, so a late reply can never undo what a newer event set.

const token = () => ({});

const TEXT = Object.freeze({
  localLaunch: 'Подготавливаем запуск',
  loadingMods: 'Forge загружает моды',
  loadingCountedMods: (count) => `Forge загружает ${count} модов`,
  reportNumber: 'Номер отчёта: ',
  separator: ' · ',
});

export const LOCAL_LAUNCH_STAGE = TEXT.localLaunch;

export const stageLabels = Object.freeze({
  metadata: 'Получение данных Minecraft',
  client: 'Загрузка Minecraft',
  libraries: 'Загрузка библиотек',
  assets: 'Загрузка ресурсов Minecraft',
  forge: 'Установка Forge',
  java: 'Подготовка Java',
  indexing: 'Проверка файлов Minecraft',
  checking: 'Проверка файлов сборки',
  downloading: 'Загрузка файлов сборки',
  cleaning: 'Подготовка чистой установки',
});

const OPERATION_TYPE = /^(clean-install|repair|runtime)-(start|progress|complete|error)$/;

export function createUiState() {
  return {
    authenticated: false,
    profile: undefined,
    profileChoices: [],
    gameRunning: false,
    gameStartedAt: null,
    launchStage: LOCAL_LAUNCH_STAGE,
    operationRunning: false,
    gameAccess: null,
  };
}

const generationOf = (state) => state.sessionGeneration ?? 0;
const isEmpty = (value) => value === undefined || value === null || value === '';

export function currentActivity(state) {
  const generation = generationOf(state);
  if (!state.activity || state.activity.generation !== generation) {
    state.activity = { generation, version: token(), operation: null };
  }
  return state.activity;
}

function renewVersion(state) {
  currentActivity(state).version = token();
}

function selectionReadable(state) {
  return state.profileSelectionPending !== true || state.selectionEpoch?.confirmed === true;
}

export function profileSnapshot(state) {
  return {
    generation: generationOf(state),
    version: currentActivity(state).version,
    selection: state.selectionEpoch,
    selectionReadable: selectionReadable(state),
  };
}

export function snapshotApplies(state, snapshot) {
  return (
    snapshot?.selectionReadable === true &&
    snapshot.generation === generationOf(state) &&
    snapshot.selection === state.selectionEpoch
  );
}

// A start time that does not parse to a finite time counts as unknown.
export function parseStartTime(value) {
  if (typeof value !== 'string' || value === '') return null;
  const time = Date.parse(value);
  return Number.isFinite(time) ? time : null;
}

export function applyProfileFlags(state, build) {
  const record = build ?? {};
  state.lastGameResult = record.lastGameResult ?? null;
  state.gameRunning = Boolean(record.gameRunning);
  state.gameReady = Boolean(record.gameReady);
  state.gameStartedAt = parseStartTime(record.gameStartedAt);
  state.operationRunning = state.localInstallation?.active === true || Boolean(record.operationRunning);
  if (record.operationRunning) currentActivity(state).operation = null;
  renewVersion(state);
}

export function applyProfiles(state, builds, selectedId, snapshot) {
  const activity = currentActivity(state);
  if (!snapshotApplies(state, snapshot)) return false;
  const list = Array.isArray(builds) ? builds : [];
  state.profileLoadError = null;
  state.profileChoices = list;
  state.profile = list.find((build) => build?.id === selectedId) ?? list[0];
  if (snapshot.version === activity.version) applyProfileFlags(state, state.profile);
  return true;
}

// --- selection and settings opening -----------------------------------------

export function beginSelectionChange(state) {
  const epoch = { confirmed: false };
  state.selectionEpoch = epoch;
  state.profileSelectionPending = true;
  return epoch;
}

export function confirmSelectionChange(state, epoch) {
  if (epoch === state.selectionEpoch) epoch.confirmed = true;
}

export function endSelectionChange(state, epoch) {
  if (epoch === state.selectionEpoch) state.profileSelectionPending = false;
}

export function resetSessionFlags(state) {
  state.selectionEpoch = token();
  state.profileSelectionPending = false;
  state.settingsSaving = false;
  state.settingsOpening = null;
}

export function beginSettingsOpening(state) {
  const opening = { generation: generationOf(state), profileId: state.profile?.id };
  state.settingsOpening = opening;
  return opening;
}

export function endSettingsOpening(state, opening) {
  if (state.settingsOpening === opening) state.settingsOpening = null;
}

function settingsOpeningCounts(state) {
  const opening = state.settingsOpening;
  return Boolean(opening) && opening.generation === generationOf(state) && opening.profileId === state.profile?.id;
}

// --- events -----------------------------------------------------------------

export function concernsCurrentProfile(state, record) {
  return isEmpty(record?.profileId) || !state.profile || record.profileId === state.profile.id;
}

export function operationEventAccepted(tracked, event, phase) {
  if (phase === 'start') return true;
  if (isEmpty(event.operationId)) return true;
  if (!tracked || isEmpty(tracked.id)) return true;
  if (tracked.phase === 'running') return event.operationId === tracked.id;
  return !(phase === 'progress' && event.operationId === tracked.id);
}

function settleLocalOperation(state, event) {
  const record = state.localInstallation;
  if (!record) return false;
  const removed = !isEmpty(event.operationId) && record.operationIds.delete(event.operationId);
  const own = removed || (record.active && (isEmpty(event.profileId) || event.profileId === record.profileId));
  if (!record.active && record.operationIds.size === 0) state.localInstallation = null;
  return own;
}

function applyOperationEvent(state, event, phase) {
  const activity = currentActivity(state);
  if (!operationEventAccepted(activity.operation, event, phase)) return { accepted: false };
  const result = { accepted: true, installationPhase: phase };
  if (phase === 'progress') return result;
  if (phase === 'start') {
    renewVersion(state);
    activity.operation = { id: event.operationId, phase: 'running' };
    state.operationRunning = true;
    state.lastInstallationResult = null;
    const record = state.localInstallation;
    if (
      record?.active &&
      record.profileId === event.profileId &&
      `${record.stage}-start` === event.type &&
      !isEmpty(event.operationId)
    ) {
      record.operationIds.add(event.operationId);
    }
    return result;
  }
  renewVersion(state);
  activity.operation = { id: event.operationId, phase: 'complete' };
  state.lastInstallationResult = phase === 'error' ? event : null;
  const own = settleLocalOperation(state, event);
  state.operationRunning = state.localInstallation?.active === true;
  if (!own) result.refreshProfiles = true;
  return result;
}

function applyGameEvent(state, event) {
  switch (event.type) {
    case 'game-start':
      markGameStarting(state, { event: true });
      return { accepted: true, gameChanged: true };
    case 'game-ready':
      if (!state.gameRunning) return { accepted: false };
      state.gameReady = true;
      renewVersion(state);
      return { accepted: true, gameChanged: true };
    case 'game-exit':
    case 'game-error': {
      const failed = event.type === 'game-error' || event.code !== 0;
      markGameEnded(state, failed ? event : null);
      return { accepted: true, refreshProfiles: true };
    }
    case 'game-launch-progress':
      // Without a stage text the previous stage stays on screen.
      if (typeof event.message === 'string' && event.message !== '') state.launchStage = event.message;
      return { accepted: true };
    default:
      return { accepted: true };
  }
}

export function applyEvent(state, event) {
  if (!event || typeof event.type !== 'string' || !concernsCurrentProfile(state, event)) {
    return { accepted: false };
  }
  const match = OPERATION_TYPE.exec(event.type);
  if (match) return applyOperationEvent(state, event, match[2]);
  return applyGameEvent(state, event);
}

// --- local installation -----------------------------------------------------

export function beginLocalInstallation(state) {
  const record = { active: true, profileId: state.profile?.id, stage: null, operationIds: new Set() };
  renewVersion(state);
  state.localInstallation = record;
  state.operationRunning = true;
  state.lastInstallationResult = null;
  return record;
}

export function setInstallationStage(record, stage) {
  record.stage = stage;
}

export function endLocalInstallation(state, record) {
  record.active = false;
  record.stage = null;
  if (state.localInstallation !== record) return;
  renewVersion(state);
  state.operationRunning = false;
  if (record.operationIds.size === 0) state.localInstallation = null;
}

export function applyProfileStatus(state, profileId, status, { clean = false } = {}) {
  const build = state.profile;
  if (!build || build.id !== profileId) return;
  if (clean) build.runtime = { ...(build.runtime ?? {}), ready: false };
  else build.status = status;
}

// --- game -------------------------------------------------------------------

export function markGameStarting(state, { event = false, now = Date.now() } = {}) {
  renewVersion(state);
  state.gameRunning = true;
  state.lastGameResult = null;
  state.lastInstallationResult = null;
  state.gameReady = false;
  if (state.gameStartedAt === null || state.gameStartedAt === undefined) state.gameStartedAt = now;
  if (event) {
    const modCount = state.profile?.modCount;
    state.launchStage = modCount === null || modCount === undefined ? TEXT.loadingMods : TEXT.loadingCountedMods(modCount);
  } else {
    state.launchStage = LOCAL_LAUNCH_STAGE;
  }
}

export function markGameEnded(state, result = null) {
  renewVersion(state);
  state.lastGameResult = result;
  state.gameRunning = false;
  state.gameReady = false;
  state.gameStartedAt = null;
}

// --- derived values ---------------------------------------------------------

export function isInstalled(build) {
  const runtime = build?.runtime;
  if (!runtime) return false;
  return Boolean(runtime.installed ?? runtime.ready);
}

function anyBuildBusy(state) {
  const choices = Array.isArray(state.profileChoices) ? state.profileChoices : [];
  return choices.some((build) => build?.gameRunning || build?.operationRunning);
}

export function capabilities(state) {
  const updating = state.launcherUpdater?.installing === true;
  const pending = state.profileSelectionPending === true;
  const idle =
    state.authenticated !== false && !pending && !updating && !state.gameRunning && !state.operationRunning;
  const usable = Boolean(state.profile) && isEmpty(state.profileLoadError) && isEmpty(state.profile?.status?.error);
  const busy = anyBuildBusy(state);
  return {
    play: idle && usable && state.gameAccess?.allowed !== false,
    repair: idle && usable,
    selectProfile: idle && state.localInstallation?.active !== true && !busy,
    settings: !updating && !pending,
    updateBusy:
      state.settingsOpen === true ||
      settingsOpeningCounts(state) ||
      state.localDataRecovery === true ||
      state.settingsSaving === true ||
      pending ||
      Boolean(state.gameRunning) ||
      Boolean(state.operationRunning) ||
      busy,
  };
}

export function installationFailure(state) {
  const failure = state.lastInstallationResult;
  if (!failure || state.gameRunning || state.operationRunning) return undefined;
  return concernsCurrentProfile(state, failure) ? failure : undefined;
}

export function gameFailure(state) {
  const result = state.lastGameResult;
  if (!result || !state.profile || result.profileId !== state.profile.id || result.recoverable) return undefined;
  if (result.type === 'game-error') return result;
  if (result.type === 'game-exit' && result.code !== 0) return result;
  return undefined;
}

export function shownGameFailure(state) {
  if (state.gameRunning || state.operationRunning || installationFailure(state)) return undefined;
  return gameFailure(state);
}

export function errorLine(error) {
  const parts = [];
  if (!isEmpty(error?.message)) parts.push(String(error.message));
  const label = typeof error?.stage === 'string' && Object.hasOwn(stageLabels, error.stage) ? stageLabels[error.stage] : '';
  if (label) parts.push(label);
  if (!isEmpty(error?.operationId)) parts.push(`${TEXT.reportNumber}${error.operationId}`);
  return parts.join(TEXT.separator);
}
