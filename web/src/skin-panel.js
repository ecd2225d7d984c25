// Skin panel and the account badge's head. Placeholder: nothing to show yet,
// but the session can already close the panel.

export function createSkinPanel(options = {}) {
  const { $ = () => null } = options;
  return {
    async refreshSkin() {},
    renderSkin() {},
    resetSkin() {},
    setSkinPanelOpen(open) {
      if (!open) $('#skinPanel')?.classList.add('hidden');
    },
    previewSelectedSkin() {},
    releasePendingSkin() {},
    syncSkinAnimation() {},
    showSkinModel() {},
    close() {},
  };
}
