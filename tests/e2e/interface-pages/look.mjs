// Harness page: the main screen's content cards and the overlays drawn by the
// real news, server and players modules from the world's /api/content (real
// request), with the real modal manager on recording close actions.
import { createCommand, request } from '/__test/src/frame/local-api.js';
import { createModalManager } from '/__test/src/frame/modal-manager.js';
import { createNewsModal, newsPreview } from '/__test/src/main/news.js';
import { createPlayersModal } from '/__test/src/main/players-modal.js';
import { serverRow } from '/__test/src/main/servers.js';
import { watchScrollCue } from '/__test/src/frame/scroll-cue.js';
import { createWindowControls } from '/__test/src/frame/window-controls.js';

const $ = (selector) => document.querySelector(selector);
const command = createCommand(request);
const calls = [];
const hide = (selector) => $(selector).classList.add('hidden');

const windowControls = createWindowControls({ document });
const news = createNewsModal({ $ });
const players = createPlayersModal({ $ });
// The server list's scroll cue, as the main screen's renderer keeps it.
const stopServerCue = watchScrollCue($('#servers'));

let content = { news: [], servers: [] };
let builds = [];
let selectedId = null;

const buildFor = (server) =>
  builds.find((build) => build.serverId === server.id) ?? builds.find((build) => !build.serverId) ?? null;

function render() {
  $('#news').replaceChildren(...content.news.slice(0, 2).map((item, i) => newsPreview(document, item, () => news.open(i))));
  $('#newsCount').textContent = `Все ${content.news.length}`;
  const selected = selectedId ?? content.selectedServerId ?? content.servers[0]?.id;
  $('#servers').replaceChildren(
    ...content.servers.map((server) =>
      serverRow(
        document,
        server,
        server.id === selected,
        () => {
          selectedId = server.id;
          render();
        },
        buildFor(server),
        players.open,
      ),
    ),
  );
  $('#serverCount').textContent = `Серверов: ${content.servers.length}`;
  news.update(content.news);
  players.update(content.servers);
}

async function load() {
  const [reply, list] = await Promise.all([command('content'), command('profiles')]);
  content = { news: reply.news ?? [], servers: reply.servers ?? [], selectedServerId: reply.selectedServerId };
  builds = list.profiles ?? [];
  render();
}

// Close actions as the page wires them, recorded; the skin panel's is a click on #closeSkin.
$('#closeSkin').addEventListener('click', () => {
  calls.push('#closeSkin');
  hide('#skinPanel');
});
// What the settings screen would do: the clean-install button asks for confirmation.
$('#cleanInstall').addEventListener('click', () => $('#cleanInstallConfirm').classList.remove('hidden'));
$('#cancelCleanInstall').addEventListener('click', () => {
  calls.push('#cancelCleanInstall');
  hide('#cleanInstallConfirm');
});
let microsoft = null;
const manager = createModalManager({
  $,
  closeSettings: () => {
    calls.push('closeSettings');
    hide('#settings');
  },
  closeSkin: () => $('#closeSkin').click(),
  closeNews: () => news.close(),
  closePlayers: () => players.closePanel(),
  refreshMicrosoftSettings: () => {
    calls.push('refreshMicrosoftSettings');
    return new Promise((resolve, reject) => {
      microsoft = { resolve, reject };
    });
  },
});

addEventListener('pagehide', () => {
  manager.close();
  players.close();
  windowControls.close();
  stopServerCue();
});

window.harness = {
  calls,
  news,
  players,
  load,
  render,
  select(id) {
    selectedId = id;
    render();
  },
  failMicrosoft: (message) => microsoft?.reject(new Error(message)),
};
await load();
document.documentElement.dataset.harness = 'ready';
