// Players overlay of a server. Placeholder: never opens.
import { PlayerHeadLoader } from './player-heads.js';

export function createPlayersModal({ heads = new PlayerHeadLoader() } = {}) {
  return {
    heads,
    open() {},
    update() {},
    closePanel() {},
    close() {},
  };
}
