// Settings screen. Placeholder: the screen never opens.

export function createSettingsScreen() {
  return {
    closeSettings() {},
    close() {},
  };
}
