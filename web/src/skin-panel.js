// Skin panel and the account badge's head. Placeholder: nothing to show yet.

export function createSkinPanel() {
  return {
    async refreshSkin() {},
    renderSkin() {},
    resetSkin() {},
    setSkinPanelOpen() {},
    previewSelectedSkin() {},
    releasePendingSkin() {},
    syncSkinAnimation() {},
    showSkinModel() {},
    close() {},
  };
}
