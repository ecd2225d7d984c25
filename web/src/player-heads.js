// Player head loader: until skins are drawn, every head is a blank canvas.

export function createPlayerHeadLoader(options = {}) {
  const document = options.document ?? globalThis.document;
  return {
    create() {
      const canvas = document.createElement('canvas');
      canvas.width = 24;
      canvas.height = 24;
      return canvas;
    },
    update() {},
    cancel() {},
    close() {},
  };
}
