// Draws the launch panel of the main screen. Placeholder: every drawing does
// nothing yet.

export function createMainScreenRenderer() {
  return {
    renderGameState() {},
    renderGameFailure() {
      return false;
    },
    renderAccess() {},
    renderStatus() {},
    renderDetail() {},
    renderTransferDetail() {},
    renderProgress() {},
    activityText() {
      return undefined;
    },
    formatBytes(n) {
      return `${Number(n) || 0} Б`;
    },
    formatSpeed(n) {
      return `${Number(n) || 0} Б/с`;
    },
  };
}
