// Update button and download panel of the launcher's self-update.
// Placeholder: created only inside the desktop shell; does nothing yet.

export function createLauncherUpdateController() {
  return {
    close() {},
  };
}
