// Shared state record of the launcher page. Minimal for now: the fields the
// frame's controllers read, with their initial values.

export function createUiState() {
  return {
    authenticated: false,
    profile: undefined,
    profileChoices: [],
    gameRunning: false,
    gameStartedAt: null,
    launchStage: 'Подготавливаем запуск',
    operationRunning: false,
    gameAccess: null,
  };
}

const token = () => ({});

export function resetSessionFlags(state) {
  state.selectionEpoch = token();
  state.profileSelectionPending = false;
  state.settingsSaving = false;
  state.settingsOpening = null;
}
