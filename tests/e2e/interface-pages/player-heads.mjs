// Harness page for the player heads: the real loader with the page's own
// request function and images, and the colour of each head's face.
import { PlayerHeadLoader } from '/__test/src/main/player-heads.js';

const loader = new PlayerHeadLoader();
const list = document.createElement('div');
list.id = 'headsUnderTest';
document.body.append(list);

let entries = [];
let running = null;

// A face texel that every painted test skin shows in its skin colour.
function faceColour(canvas) {
  const [r, g, b, a] = canvas.getContext('2d').getImageData(12, 18, 1, 1).data;
  return `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}/${a}`;
}

window.headsHarness = {
  /** Makes heads for `names` and starts painting them. */
  start(names) {
    list.replaceChildren();
    entries = names.map((name) => {
      const canvas = loader.create();
      list.append(canvas);
      return { name, canvas };
    });
    running = loader.update(entries);
    return entries.length;
  },
  /** Waits for the painting started last; resolves to 'done' or 'rejected'. */
  finish: () => running.then(() => 'done', () => 'rejected'),
  cancel: () => loader.cancel(),
  faces: () => entries.map(({ canvas }) => faceColour(canvas)),
  textureEntries: () => loader.textures.size,
  defaultFace: () => faceColour(loader.create()),
};
window.headsHarnessReady = true;
