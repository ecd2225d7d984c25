// Loads what the main screen shows: the build list with the saved selection,
// news, servers and game access, and the optional groups of the selected
// build. Owns changes of the selected build or server, the retry buttons and
// the deferral of drawing while the page is hidden.
import { LifetimeScope } from '../frame/lifetime-scope.js';
import { domSetters } from '../frame/dom-setters.js';
import { createCommand, request as pageRequest } from '../frame/local-api.js';
import { isAuthenticationError } from '../frame/auth-errors.js';
import { newsPreview } from './news.js';
import { serverRow } from './servers.js';
import { LOADING as SELECT_LOADING } from './profile-picker.js';
import {
  applyProfiles,
  beginSelectionChange,
  capabilities,
  confirmSelectionChange,
  endSelectionChange,
  profileSnapshot,
  snapshotApplies,
} from './ui-state.js';

const TEXT = Object.freeze({
  noBuildForServer: 'Для выбранного сервера нет доступной сборки. Выберите другой сервер.',
  buildUnavailable: 'Выбранная сборка недоступна. Обновите список.',
  loadFailed: 'Не удалось загрузить сборку',
  notPublished: 'Сборка ещё не опубликована',
  notPublishedDetail: 'Администратор готовит первый игровой релиз',
  operationRunning: 'Проверяем файлы…',
  operationRunningDetail: 'Дождитесь завершения проверки',
  contentFailed: 'Не удалось загрузить новости и серверы. ',
  allNews: 'Все ',
  noNews: 'Новостей пока нет',
  serverCount: 'Серверов: ',
  noServers: 'Серверов пока нет',
  firstAvailable: 'Первый доступный',
  selectionUnconfirmed: 'Не удалось подтвердить выбранную сборку. Повторите попытку.',
  selectedButReloadFailed: 'Сборка выбрана · ошибка загрузки',
  selectionFailed: 'Не удалось переключить сборку',
  noModCount: '—',
});

const AUTHENTICATION_ACCESS = new Set(['AUTH_REQUIRED', 'ACCOUNT_DISABLED']);
const NEWS_PREVIEWS = 2;

const isEmpty = (value) => value === undefined || value === null || value === '';
const listOf = (value) => (Array.isArray(value) ? value : []);
const messageOf = (error) => (typeof error?.message === 'string' ? error.message : String(error ?? ''));

export function profileForServer(builds = [], serverId = '', profileId = '') {
  const list = listOf(builds);
  const serves = (build) => !isEmpty(serverId) && build.serverId === serverId;
  const anyServer = (build) => isEmpty(build.serverId);
  let found;
  if (isEmpty(serverId)) {
    found = list.find((build) => build.id === profileId) ?? list[0];
  } else {
    found =
      list.find((build) => build.id === profileId && serves(build)) ??
      list.find(serves) ??
      list.find((build) => build.id === profileId && anyServer(build)) ??
      list.find(anyServer);
  }
  if (!found) throw new Error(TEXT.noBuildForServer);
  return found;
}

// A stored server the option list does not hold keeps an option of its own
// (its text is the id) so the select can still show it and a save keeps it.
export function keepServerOption(select, serverId, document) {
  const option = document.createElement('option');
  option.value = serverId;
  option.textContent = serverId;
  option.setAttribute('data-kept-server', '');
  select.append(option);
  select.value = serverId;
}

const jsonBody = (value) => ({ headers: { 'content-type': 'application/json' }, body: JSON.stringify(value) });

export function createDataLoader(options = {}) {
  const {
    request = pageRequest,
    document = globalThis.document,
    alert = (message) => globalThis.alert?.(message),
    $,
    state,
    requireProfile,
    renderDetail,
    renderStatus,
    renderGameState,
    renderAccess,
    onNewsChange = () => {},
    onNewsSelect = () => {},
    onServersChange = () => {},
    onPlayersSelect = () => {},
    onProfileControlChange = () => {},
    onAuthenticationError = () => {},
  } = options;

  const generation = () => state.sessionGeneration ?? 0;
  const scope = new LifetimeScope({ context: generation });
  const self = {
    scope,
    command: createCommand((url, init = {}) => request(url, { ...init, signal: scope.capture().signal })),
    profileLoading: null,
    contentLoading: null,
    profileRenderPending: false,
    content: null,
    contentFailure: null,
    renderedContentFailure: null,
    newsKey: null,
    serversKey: null,
    serverOptionsKey: null,
    selectionRecovery: null,
    releaseOptional: null,
  };
  const { command } = self;
  const closed = () => scope.closed;
  const isCurrent = (record) => Boolean(record) && !closed() && record.generation === generation();

  const { setText, setHidden, setDisabled } = domSetters($);

  // --- one flight per kind ---------------------------------------------------

  function flight(field, fresh, run) {
    if (closed()) return Promise.resolve();
    const lease = scope.capture();
    const running = self[field];
    if (running && running.lease.current()) {
      if (!fresh) return running.promise;
      const settle = () => (lease.current() ? flight(field, false, run) : undefined);
      return running.promise.then(settle, settle);
    }
    const entry = { lease, promise: null };
    entry.promise = run().finally(() => {
      if (self[field] === entry) self[field] = null;
    });
    self[field] = entry;
    return entry.promise;
  }

  // --- builds ----------------------------------------------------------------

  function drawProfilesWhenVisible() {
    if (document.hidden) self.profileRenderPending = true;
    else renderProfiles();
  }

  // The picker reads "loading" only while a build list is on its way: from
  // page start until the start-up ends, and while a load of the list runs.
  let startupPending = true;
  let profileLoads = 0;
  function markProfilesLoading() {
    const select = $('#gameProfile');
    if (closed() || !select) return;
    const loading = startupPending || profileLoads > 0;
    if (select.hasAttribute(SELECT_LOADING) === loading) return;
    if (loading) select.setAttribute(SELECT_LOADING, '');
    else select.removeAttribute(SELECT_LOADING);
    onProfileControlChange();
  }

  function startupEnded() {
    startupPending = false;
    markProfilesLoading();
  }

  async function loadProfiles() {
    profileLoads += 1;
    markProfilesLoading();
    try {
      await fetchProfiles();
    } finally {
      profileLoads -= 1;
      markProfilesLoading();
    }
  }

  async function fetchProfiles() {
    const at = generation();
    const snapshot = profileSnapshot(state);
    const stale = () => closed() || !snapshotApplies(state, snapshot);
    try {
      const builds = listOf(await command('profiles'));
      if (stale()) return;
      let settings = await command('settings');
      if (stale()) return;
      if (builds.length > 0 && !builds.some((build) => build.id === settings?.profileId)) {
        const choice = builds.find((build) => !build.unavailable && isEmpty(build.status?.error)) ?? builds[0];
        settings = await command('saveSettings', jsonBody({ ...settings, profileId: choice.id, serverId: choice.serverId || '' }));
      }
      if (stale()) return;
      applyProfiles(state, builds, settings?.profileId, snapshot);
      drawProfilesWhenVisible();
    } catch (error) {
      if (at === generation() && !closed() && snapshotApplies(state, snapshot)) {
        state.profileLoadError = messageOf(error);
        drawProfilesWhenVisible();
      }
      throw error;
    }
  }

  function load({ fresh = false } = {}) {
    return flight('profileLoading', fresh, loadProfiles);
  }

  function syncProfileControl() {
    if (closed()) return;
    const select = $('#gameProfile');
    if (select) {
      select.value = state.profile?.id ?? '';
      select.disabled = !capabilities(state).selectProfile;
    }
    onProfileControlChange();
  }

  function syncSavedSelection(settings) {
    if (closed()) return;
    state.profile = listOf(state.profileChoices).find((build) => build.id === settings?.profileId);
    syncProfileControl();
  }

  function fillSelect() {
    const select = $('#gameProfile');
    if (!select) return;
    const builds = listOf(state.profileChoices);
    const current = [...(select.options ?? [])];
    const same =
      current.length === builds.length &&
      builds.every((build, i) => current[i].value === String(build.id ?? '') && current[i].text === String(build.name ?? ''));
    if (!same) {
      select.replaceChildren(
        ...builds.map((build) => {
          const option = document.createElement('option');
          option.value = String(build.id ?? '');
          option.textContent = String(build.name ?? '');
          return option;
        }),
      );
    }
  }

  function drawProblem(status, detail) {
    setText('#status', status);
    renderDetail(detail);
    setText('#modCount', TEXT.noModCount);
    const bar = $('#progress');
    if (bar) bar.style.width = '0%';
    setDisabled('#repair', true);
    setDisabled('#cleanInstall', true);
    setDisabled('#play', true);
    renderOptional();
  }

  function renderProfiles() {
    self.profileRenderPending = false;
    setHidden('#gameFailureActions', true);
    fillSelect();
    syncProfileControl();
    if (state.localDataRecovery === true) {
      setHidden('#retryProfiles', true);
      setHidden('#play', true);
      return;
    }
    const build = state.profile;
    if (build) {
      const minecraft = build.minecraft ?? {};
      setText('#runtimeLoader', String(minecraft.loader ?? ''));
      setText('#runtimeVersion', String(minecraft.version ?? ''));
      setText('#profileLoader', String(minecraft.loaderVersion || minecraft.loader || ''));
    }
    const error = !isEmpty(state.profileLoadError) ? state.profileLoadError : build?.status?.error;
    const retry = isCurrent(self.selectionRecovery) ? self.selectionRecovery.retry : null;
    const problem = !isEmpty(error) || Boolean(retry);
    setHidden('#retryProfiles', !problem);
    setHidden('#play', problem);
    if (!isEmpty(error)) {
      drawProblem(TEXT.loadFailed, String(error));
      return;
    }
    if (!build) {
      drawProblem(TEXT.notPublished, TEXT.notPublishedDetail);
      return;
    }
    renderStatus(build.status);
    renderOptional();
    const can = capabilities(state);
    setDisabled('#repair', !can.repair);
    setDisabled('#cleanInstall', !can.repair);
    if (state.gameRunning) {
      renderGameState();
    } else if (state.operationRunning) {
      setText('#status', TEXT.operationRunning);
      renderDetail(TEXT.operationRunningDetail);
    }
    renderContent();
  }

  // --- content ---------------------------------------------------------------

  async function loadContentOnce() {
    const at = generation();
    try {
      const reply = await command('content');
      if (at !== generation() || closed()) return;
      const access = reply?.gameAccess;
      if (AUTHENTICATION_ACCESS.has(access?.code)) {
        onAuthenticationError(access);
        return;
      }
      self.content = { value: reply ?? {}, generation: at };
      self.contentFailure = reply?.accessError ? { message: messageOf(reply.accessError), generation: at } : null;
      state.gameAccess = access ?? null;
      const recovery = self.selectionRecovery;
      let redrawBuilds = false;
      if (isCurrent(recovery) && !recovery.retry) {
        self.selectionRecovery = null;
        redrawBuilds = true;
      }
      if (document.hidden) {
        if (redrawBuilds) self.profileRenderPending = true;
        return;
      }
      renderContentFailure();
      if (redrawBuilds) renderProfiles();
      else renderContent();
    } catch (error) {
      if (at === generation() && !closed()) {
        self.contentFailure = { message: `${TEXT.contentFailed}${messageOf(error)}`, generation: at };
        if (!document.hidden) renderContentFailure();
      }
      throw error;
    }
  }

  function loadContent({ fresh = false } = {}) {
    return flight('contentLoading', fresh, loadContentOnce);
  }

  function renderContentFailure() {
    const failure = isCurrent(self.contentFailure) ? self.contentFailure : null;
    if (failure === self.renderedContentFailure) return;
    self.renderedContentFailure = failure;
    setHidden('#contentRecovery', !failure);
    setHidden('#contentError', !failure);
    setHidden('#retryContent', !failure);
    setText('#contentError', failure ? failure.message : '');
  }

  function renderNews(news) {
    const key = JSON.stringify(news.map((item) => [item?.id, item?.title, item?.summary, item?.publishedAt]));
    if (key === self.newsKey) return;
    self.newsKey = key;
    setText('#newsCount', `${TEXT.allNews}${news.length}`);
    const container = $('#news');
    if (container) {
      if (news.length === 0) container.textContent = TEXT.noNews;
      else {
        container.replaceChildren(
          ...news.slice(0, NEWS_PREVIEWS).map((item, i) => newsPreview(document, item, () => onNewsSelect(i))),
        );
      }
    }
    onNewsChange(news);
  }

  function renderServers(value, servers) {
    const builds = listOf(state.profileChoices);
    const selectedId = value.selectedServerId;
    const key = JSON.stringify([
      selectedId,
      builds.map((build) => [build?.serverId, build?.minecraft]),
      servers.map((s) => [s?.id, s?.name, s?.online, s?.onlineCount, s?.slots, s?.motd, s?.players]),
    ]);
    if (key === self.serversKey) return;
    self.serversKey = key;
    const container = $('#servers');
    if (container) {
      if (servers.length === 0) container.textContent = TEXT.noServers;
      else {
        container.replaceChildren(
          ...servers.map((server, i) => {
            const selected = isEmpty(selectedId) ? i === 0 : server.id === selectedId;
            const build =
              builds.find((b) => !isEmpty(b.serverId) && b.serverId === server.id) ?? builds.find((b) => isEmpty(b.serverId));
            return serverRow(document, server, selected, () => selectGameServer(server.id), build, onPlayersSelect);
          }),
        );
      }
    }
    setText('#serverCount', `${TEXT.serverCount}${servers.length}`);
    onServersChange(servers);
  }

  function renderServerOptions(value, servers) {
    const field = $('#settingsForm')?.elements?.namedItem?.('serverId') ?? $('#gameServerSetting');
    if (!field) return;
    const open = state.settingsOpen === true;
    const shown = open ? field.value : (value.selectedServerId ?? '');
    const key = JSON.stringify(servers.map((s) => [s?.id, s?.name]));
    if (key !== self.serverOptionsKey) {
      self.serverOptionsKey = key;
      const first = document.createElement('option');
      first.value = '';
      first.textContent = TEXT.firstAvailable;
      field.replaceChildren(
        first,
        ...servers.map((server) => {
          const option = document.createElement('option');
          option.value = String(server?.id ?? '');
          option.textContent = String(server?.name ?? '');
          return option;
        }),
      );
      field.value = shown;
      if (open && !isEmpty(shown) && field.value !== shown) keepServerOption(field, shown, document);
    } else if (!open) {
      field.value = shown;
    }
  }

  function renderContent() {
    renderContentFailure();
    if (!isCurrent(self.content)) return;
    const value = self.content.value;
    const servers = listOf(value.servers);
    renderNews(listOf(value.news));
    renderServers(value, servers);
    renderServerOptions(value, servers);
    renderAccess();
  }

  function onVisibilityChange() {
    if (document.hidden || state.authenticated === false) return;
    // The build area draws the content only on its good path: an empty or
    // failed list would leave news and servers undrawn.
    if (self.profileRenderPending) renderProfiles();
    renderContent();
  }

  // --- selection -------------------------------------------------------------

  async function changeSelection(resolve) {
    if (closed()) return;
    if (!capabilities(state).selectProfile) {
      syncProfileControl();
      return;
    }
    const record = { generation: generation(), resolve, saved: false, selection: beginSelectionChange(state) };
    self.selectionRecovery = null;
    syncProfileControl();
    renderAccess();
    try {
      const settings = await command('settings');
      if (!isCurrent(record)) return;
      const change = resolve(settings);
      await command('saveSettings', jsonBody({ ...settings, ...change }));
      record.saved = true;
      if (!isCurrent(record)) return;
      confirmSelectionChange(state, record.selection);
      state.profile = listOf(state.profileChoices).find((build) => build.id === change.profileId);
      state.profileLoadError = null;
      syncProfileControl();
      await load({ fresh: true });
      if (isCurrent(record)) await loadContent({ fresh: true });
    } catch (error) {
      await recoverSelection(record, error);
    } finally {
      endSelectionChange(state, record.selection);
      if (isCurrent(record)) {
        syncProfileControl();
        renderAccess();
      }
    }
  }

  async function recoverSelection(record, error) {
    if (!isCurrent(record)) return;
    if (isAuthenticationError(error)) {
      onAuthenticationError(error);
      return;
    }
    try {
      const settings = await command('settings');
      if (!isCurrent(record)) return;
      state.profile = listOf(state.profileChoices).find((build) => build.id === settings?.profileId);
    } catch {
      if (!isCurrent(record)) return;
      state.profile = undefined;
      state.profileLoadError = TEXT.selectionUnconfirmed;
    }
    self.selectionRecovery = {
      generation: record.generation,
      retry: record.saved ? null : () => changeSelection(record.resolve),
    };
    const offerRetry = !record.saved || !isEmpty(state.profileLoadError);
    setHidden('#retryProfiles', !offerRetry);
    setHidden('#play', offerRetry);
    setText('#status', record.saved ? TEXT.selectedButReloadFailed : TEXT.selectionFailed);
    renderDetail(messageOf(error));
  }

  function onProfileChange() {
    const chosen = $('#gameProfile')?.value;
    return changeSelection(() => {
      const build = listOf(state.profileChoices).find((b) => b.id === chosen);
      if (!build) throw new Error(TEXT.buildUnavailable);
      return { profileId: build.id, serverId: build.serverId || '' };
    });
  }

  function selectGameServer(serverId) {
    return changeSelection((settings) => ({
      serverId,
      profileId: profileForServer(state.profileChoices, serverId, settings?.profileId).id,
    }));
  }

  // --- retries ---------------------------------------------------------------

  async function retry(button, action) {
    if (!button) return;
    button.disabled = true;
    const lease = scope.capture();
    try {
      await action(lease);
    } catch (error) {
      if (lease.current() && isAuthenticationError(error)) onAuthenticationError(error);
    } finally {
      if (lease.current()) button.disabled = false;
    }
  }

  function onRetryProfiles() {
    return retry($('#retryProfiles'), async (lease) => {
      const recovery = self.selectionRecovery;
      if (isCurrent(recovery) && recovery.retry) {
        await recovery.retry();
        return;
      }
      await load({ fresh: true });
      if (lease.current()) await loadContent({ fresh: true });
    });
  }

  function onRetryContent() {
    return retry($('#retryContent'), () => loadContent({ fresh: true }));
  }

  // --- optional groups -------------------------------------------------------

  function renderOptional() {
    if (closed()) return;
    self.releaseOptional?.();
    const groupsScope = new LifetimeScope();
    self.releaseOptional = scope.own(() => groupsScope.close());
    const build = state.profile;
    const groups = listOf(build?.optionalGroups);
    setHidden('#optionalSection', groups.length === 0);
    const container = $('#optionalGroups');
    if (!container) return;
    const selected = new Set(listOf(build?.selectedOptional));
    container.replaceChildren(
      ...groups.map((group) => {
        const label = document.createElement('label');
        const box = document.createElement('input');
        box.type = 'checkbox';
        box.value = String(group?.id ?? '');
        box.checked = selected.has(group?.id);
        box.disabled = group?.allowed !== true;
        groupsScope.listen(box, 'change', () => saveOptional(container));
        label.append(box, ` ${group?.name || group?.id || ''}`);
        return label;
      }),
    );
  }

  // Saves go out one after another, so a later choice is never overtaken.
  let optionalQueue = Promise.resolve();

  function saveOptional(container) {
    const at = generation();
    const ids = [...container.querySelectorAll('input[type="checkbox"]')].filter((box) => box.checked).map((box) => box.value);
    const current = () => at === generation() && !closed();
    const run = async () => {
      try {
        const build = requireProfile();
        await command('profileOptions', { parameters: { profileId: build.id }, ...jsonBody({ selected: ids }) });
        if (current()) await load({ fresh: true });
      } catch (error) {
        if (!current()) return;
        if (isAuthenticationError(error)) {
          onAuthenticationError(error);
          return;
        }
        alert(messageOf(error));
        try {
          await load({ fresh: true });
        } catch (reloadError) {
          if (current() && isAuthenticationError(reloadError)) onAuthenticationError(reloadError);
        }
      }
    };
    optionalQueue = optionalQueue.then(run, run);
    return optionalQueue;
  }

  // --- bindings --------------------------------------------------------------

  scope.listen(document, 'visibilitychange', onVisibilityChange);
  const select = $('#gameProfile');
  if (select) scope.listen(select, 'change', onProfileChange);
  const retryProfiles = $('#retryProfiles');
  if (retryProfiles) scope.listen(retryProfiles, 'click', onRetryProfiles);
  const retryContent = $('#retryContent');
  if (retryContent) scope.listen(retryContent, 'click', onRetryContent);

  return {
    load,
    loadContent,
    startupEnded,
    selectGameServer,
    syncProfileControl,
    syncSavedSelection,
    renderOptional,
    close() {
      scope.close();
      self.content = null;
      self.selectionRecovery = null;
    },
  };
}
