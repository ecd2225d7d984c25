// Harness page for the players overlay with its default head loader: the
// test hands it a server record and opens, closes and reopens the overlay.
import { createPlayersModal } from '/__test/src/main/players-modal.js';

const modal = createPlayersModal({ $: (selector) => document.querySelector(selector) });

// A face texel that every painted test skin shows in its skin colour.
function faceColour(canvas) {
  const [r, g, b, a] = canvas.getContext('2d').getImageData(12, 18, 1, 1).data;
  return `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}/${a}`;
}

window.overlayHarness = {
  open(server) {
    modal.update([server]);
    modal.open(server.id);
    return !document.getElementById('playersModal').classList.contains('hidden');
  },
  close: () => modal.closePanel(),
  heads: () => document.querySelectorAll('#playersList canvas.player-head').length,
  faces: () => [...document.querySelectorAll('#playersList canvas.player-head')].map(faceColour),
};
window.overlayHarnessReady = true;
