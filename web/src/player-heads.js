// Small player heads of the players overlay. Placeholder: blank heads, no
// painting.

export class PlayerHeadLoader {
  constructor({ document = globalThis.document } = {}) {
    this.document = document;
  }
  create() {
    const canvas = this.document.createElement('canvas');
    canvas.width = 24;
    canvas.height = 24;
    canvas.className = 'player-head';
    canvas.setAttribute('aria-hidden', 'true');
    return canvas;
  }
  async update() {}
  cancel() {}
}
