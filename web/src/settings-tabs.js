// Tabs of the settings screen. Placeholder: no tab switching yet.

export function createSettingsTabs() {
  return {
    dispose() {},
  };
}
