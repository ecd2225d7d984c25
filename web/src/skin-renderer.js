// Turning 3D preview of a skin on a canvas. Placeholder: keeps no texture and
// draws nothing.

export class SkinRenderer {
  constructor(canvas) {
    this.canvas = canvas;
    this.model = 'default';
    this.headLayerVisible = true;
  }
  async load() {
    return true;
  }
  loadDefault() {}
  clear() {}
  setActive() {}
  drawHead() {}
  detectSlim() {
    return false;
  }
}
