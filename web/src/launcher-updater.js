// State machine of the launcher's self-update. Placeholder: never checks.

export function createLauncherUpdater() {
  return {
    installing: false,
    async tick() {},
    invalidate() {},
    close() {},
  };
}
