// Loads builds, the saved selection and content. Placeholder: loads resolve
// with nothing to apply.

export function createDataLoader() {
  return {
    async load() {},
    async loadContent() {},
    async selectGameServer() {},
    syncProfileControl() {},
    syncSavedSelection() {},
    renderOptional() {},
    close() {},
  };
}
