// Tabs of the settings screen and their live parts: the JVM field checks, the
// preview of the next launch's JVM arguments (asked while the user types),
// the full-list modal with its copy button, and the Discord status poll.
import { LifetimeScope } from '../frame/lifetime-scope.js';
import { domSetters } from '../frame/dom-setters.js';
import { createCommand, request as pageRequest } from '../frame/local-api.js';
import { settingsProblem } from './settings-validation.js';

const TEXT = Object.freeze({
  unavailable: 'Войдите и выберите сборку, чтобы настроить Java и JVM.',
  scope: 'Java — для всех сборок · RAM и аргументы — для ',
  javaHint: (version) => `managed — управляемая Java ${version} · для всех сборок`,
  fixFirst: 'Исправьте параметры слева.',
  collecting: 'Собираем параметры…',
  count: (count, javaPath) => `${count} параметров · Java: ${javaPath}`,
  incomplete: 'После установки сборки здесь появятся также параметры Minecraft и загрузчика.',
  copied: 'Скопировано',
  copyByHand: 'Выделите список и скопируйте вручную.',
  afterSave: 'Изменения применятся после сохранения.',
  discordFailed: 'Не удалось проверить подключение Discord.',
  launcherActivity: 'Выбирает сборку',
  gameActivity: 'В главном меню',
  minecraft: 'Minecraft',
});

export const PREVIEW_DELAY_MS = 250;
export const DISCORD_POLL_MS = 5000;

const TABS = Object.freeze([
  { id: 'general', button: '#settingsTabGeneral', panel: '#settingsGeneral' },
  { id: 'jvm', button: '#settingsTabJvm', panel: '#settingsJvm' },
  { id: 'discord', button: '#settingsTabDiscord', panel: '#settingsDiscord' },
]);
const JVM_INPUTS = ['javaPath', 'gameRoot', 'minMemoryMb', 'maxMemoryMb', 'customJvmArguments'];
const KEY_STEPS = Object.freeze({ ArrowRight: 1, ArrowLeft: -1 });

const isEmpty = (value) => value === undefined || value === null || value === '';
const messageOf = (error) => (typeof error?.message === 'string' ? error.message : String(error ?? ''));

export function createSettingsTabs(options = {}) {
  const {
    $,
    state,
    request = pageRequest,
    document = globalThis.document,
    clipboard = globalThis.navigator?.clipboard,
    setTimeout = globalThis.setTimeout.bind(globalThis),
    clearTimeout = globalThis.clearTimeout.bind(globalThis),
    setInterval = globalThis.setInterval.bind(globalThis),
    clearInterval = globalThis.clearInterval.bind(globalThis),
  } = options;

  const command = createCommand(request);
  const buildContext = () => `${state.sessionGeneration ?? 0}\u0000${state.profile?.id ?? ''}`;
  const scope = new LifetimeScope();
  const modal = new LifetimeScope({ context: buildContext });
  const preview = new LifetimeScope({ context: buildContext });
  let activeTab = 'general';
  let profileId = null;
  let valid = true;
  let savedDiscord = false;
  let argumentsList = [];
  let timer = null;
  let polling = null;
  let disposed = false;

  const form = () => $('#settingsForm');
  const field = (name) => form()?.elements?.namedItem?.(name) ?? null;
  const submitButton = () => form()?.querySelector('button[type="submit"]') ?? null;
  const { setText, setHidden, setDisabled } = domSetters($);
  const hasBuild = () => !isEmpty(profileId);
  const screenOpen = () => state.settingsOpen === true;
  const discordChecked = () => field('discordPresence')?.checked === true;
  const number = (name) => Number(field(name)?.value);

  function clearTimer() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function clearPoll() {
    if (polling !== null) clearInterval(polling);
    polling = null;
  }

  // --- validation ------------------------------------------------------------

  function validate() {
    if (disposed) return undefined;
    const message = hasBuild()
      ? settingsProblem({
          customJvmArguments: field('customJvmArguments')?.value ?? '',
          minMemoryMb: number('minMemoryMb'),
          maxMemoryMb: number('maxMemoryMb'),
        })
      : '';
    valid = message === '';
    setText('#jvmError', message);
    setHidden('#jvmError', valid);
    field('customJvmArguments')?.setAttribute('aria-invalid', valid ? 'false' : 'true');
    const submit = submitButton();
    if (submit) submit.disabled = !valid || state.settingsSaving === true;
    return valid;
  }

  // --- tabs ------------------------------------------------------------------

  function selectTab(id, { focus = false } = {}) {
    activeTab = id;
    for (const tab of TABS) {
      const button = $(tab.button);
      const selected = tab.id === id;
      if (button) {
        button.setAttribute('aria-selected', selected ? 'true' : 'false');
        button.tabIndex = selected ? 0 : -1;
        if (selected && focus) button.focus();
      }
      setHidden(tab.panel, !selected);
    }
    setHidden('#settingsGameActions', !(id === 'general' && hasBuild()));
    setHidden('#jvmScope', !(id === 'jvm' && hasBuild()));
    if (id === 'jvm') runPreview();
    else if (id === 'discord') askDiscord();
  }

  function onTabKey(event, index) {
    let next;
    if (Object.hasOwn(KEY_STEPS, event.key)) next = (index + KEY_STEPS[event.key] + TABS.length) % TABS.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = TABS.length - 1;
    else return;
    event.preventDefault();
    selectTab(TABS[next].id, { focus: true });
  }

  // --- a broken field on a hidden tab -----------------------------------------

  // The browser blocks the submit but cannot show the message of a field it
  // cannot focus, so nothing would happen. A field broken on the shown tab is
  // left to the browser; otherwise the first hidden one's tab is selected and
  // its message shown once the browser's own check is over.
  let invalidPass = null;
  let revealing = false;

  const tabOf = (node) => TABS.find((tab) => $(tab.panel)?.contains(node));

  function reveal(pass) {
    if (disposed || pass.shownTab || pass.hidden.length === 0 || !screenOpen()) return;
    const { tab, node } = pass.hidden[0];
    selectTab(tab.id);
    node.focus?.();
    revealing = true;
    try {
      node.reportValidity?.();
    } finally {
      revealing = false;
    }
  }

  function onInvalid(event) {
    const node = event.target;
    const tab = revealing || disposed ? null : tabOf(node);
    if (!tab) return;
    if (!invalidPass) {
      const pass = { shownTab: false, hidden: [] };
      invalidPass = pass;
      setTimeout(() => {
        invalidPass = null;
        reveal(pass);
      }, 0);
    }
    if (tab.id === activeTab && !$(tab.panel)?.classList.contains('hidden')) {
      invalidPass.shownTab = true;
      return;
    }
    event.preventDefault();
    invalidPass.hidden.push({ tab, node });
  }

  // --- preview ---------------------------------------------------------------

  function clearPreview(status) {
    setText('#jvmPreview', '');
    setText('#jvmPreviewStatus', status);
  }

  function onJvmInput() {
    preview.invalidate();
    clearTimer();
    setDisabled('#showJvmArguments', true);
    if (!validate()) {
      clearPreview(TEXT.fixFirst);
      return;
    }
    const lease = modal.capture();
    timer = setTimeout(() => {
      timer = null;
      if (lease.current()) runPreview();
    }, PREVIEW_DELAY_MS);
  }

  function previewBody() {
    return {
      javaPath: String(field('javaPath')?.value ?? ''),
      gameRoot: String(field('gameRoot')?.value ?? ''),
      minMemoryMb: number('minMemoryMb'),
      maxMemoryMb: number('maxMemoryMb'),
      customJvmArguments: String(field('customJvmArguments')?.value ?? ''),
    };
  }

  async function runPreview() {
    clearTimer();
    preview.invalidate();
    const lease = preview.capture();
    setDisabled('#showJvmArguments', true);
    const passes = validate();
    if (!hasBuild() || !screenOpen() || !passes) {
      clearPreview(passes ? '' : TEXT.fixFirst);
      return;
    }
    setText('#jvmPreviewStatus', TEXT.collecting);
    const applies = () => lease.current() && screenOpen();
    try {
      const reply = await command('profileJvmArguments', {
        parameters: { profileId },
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(previewBody()),
        signal: lease.signal,
      });
      if (!applies()) return;
      argumentsList = Array.isArray(reply?.arguments) ? reply.arguments.map((item) => String(item)) : [];
      const joined = argumentsList.join('\n');
      setText('#jvmPreview', joined);
      setText('#fullJvmArguments', joined);
      setText(
        '#jvmPreviewStatus',
        reply?.complete === true ? TEXT.count(argumentsList.length, String(reply?.javaPath ?? '')) : TEXT.incomplete,
      );
      setDisabled('#showJvmArguments', false);
    } catch (error) {
      if (!applies()) return;
      clearPreview(messageOf(error));
    }
  }

  // --- full list and copy ------------------------------------------------------

  function showArguments() {
    setText('#jvmCopyStatus', '');
    setHidden('#jvmArgumentsModal', false);
  }

  function selectList() {
    const list = $('#fullJvmArguments');
    const selection = document.getSelection?.();
    if (!list || !selection) return;
    const range = document.createRange();
    range.selectNodeContents(list);
    selection.removeAllRanges();
    selection.addRange(range);
  }

  async function copyArguments() {
    const lease = modal.capture();
    try {
      if (typeof clipboard?.writeText !== 'function') throw new Error('clipboard unavailable');
      await clipboard.writeText(argumentsList.join('\n'));
      if (lease.current()) setText('#jvmCopyStatus', TEXT.copied);
    } catch {
      if (!lease.current()) return;
      setText('#jvmCopyStatus', TEXT.copyByHand);
      selectList();
    }
  }

  // --- Discord ---------------------------------------------------------------

  function applyDiscordToggle() {
    const checked = discordChecked();
    setHidden('#discordPreviews', !checked);
    setHidden('#discordDisabled', checked);
    if (checked !== savedDiscord) setText('#discordStatus', TEXT.afterSave);
  }

  async function askDiscord() {
    const lease = modal.capture();
    const applies = () => lease.current() && screenOpen();
    try {
      const reply = await command('presence', { signal: lease.signal });
      if (!applies()) return;
      setText('#discordStatus', discordChecked() === savedDiscord ? String(reply?.message ?? '') : TEXT.afterSave);
      const name = reply?.applicationName;
      if (!isEmpty(name)) {
        for (const node of $('#discordPreviews')?.querySelectorAll('.discord-application-name') ?? []) {
          node.textContent = String(name);
        }
      }
      setText('#launcherPresencePreview', String(reply?.launcherActivity?.details || TEXT.launcherActivity));
      setText('#gamePresencePreview', String(reply?.gameActivity?.details || TEXT.gameActivity));
      const version = state.profile?.minecraft?.version;
      setText('#gamePresenceVersion', isEmpty(version) ? `${TEXT.minecraft} ` : `${TEXT.minecraft} ${version}`);
    } catch {
      if (applies()) setText('#discordStatus', TEXT.discordFailed);
    }
  }

  // --- open / close ----------------------------------------------------------

  function applyBuildMode() {
    const build = hasBuild() ? state.profile : null;
    setHidden('#jvmFields', !build);
    setHidden('#jvmUnavailable', Boolean(build));
    for (const node of $('#jvmFields')?.querySelectorAll('input, textarea, button') ?? []) node.disabled = !build;
    setText('#jvmScope', `${TEXT.scope}${build ? String(build.name ?? '') : ''}`);
    setText('#javaHint', TEXT.javaHint(build?.minecraft?.javaVersion ?? 17));
  }

  function open(globalOnly) {
    if (disposed) return;
    modal.invalidate();
    preview.invalidate();
    clearTimer();
    profileId = globalOnly ? null : (state.profile?.id ?? null);
    applyBuildMode();
    savedDiscord = discordChecked();
    validate();
    applyDiscordToggle();
    selectTab('general');
    clearPoll();
    const lease = modal.capture();
    polling = setInterval(() => {
      if (!lease.current()) return;
      if ($('#settings')?.classList.contains('hidden')) {
        clearPoll();
        return;
      }
      if (activeTab === 'discord') askDiscord();
    }, DISCORD_POLL_MS);
  }

  function close() {
    modal.invalidate();
    preview.invalidate();
    clearTimer();
    clearPoll();
    setHidden('#jvmArgumentsModal', true);
  }

  // --- bindings --------------------------------------------------------------

  TABS.forEach((tab, index) => {
    const button = $(tab.button);
    if (!button) return;
    scope.listen(button, 'click', () => selectTab(tab.id));
    scope.listen(button, 'keydown', (event) => onTabKey(event, index));
  });
  const discord = field('discordPresence');
  if (discord) scope.listen(discord, 'change', applyDiscordToggle);
  for (const name of JVM_INPUTS) {
    const input = field(name);
    if (input) scope.listen(input, 'input', onJvmInput);
  }
  const listen = (selector, handler) => {
    const node = $(selector);
    if (node) scope.listen(node, 'click', handler);
  };
  listen('#resetJvmArguments', () => {
    const text = field('customJvmArguments');
    if (text) text.value = '';
    onJvmInput();
  });
  listen('#showJvmArguments', showArguments);
  const settingsForm = form();
  // "invalid" does not bubble: catch it on the way down.
  if (settingsForm) scope.listen(settingsForm, 'invalid', onInvalid, true);
  listen('#closeJvmArguments', () => setHidden('#jvmArgumentsModal', true));
  listen('#copyJvmArguments', copyArguments);
  scope.own(() => {
    clearTimer();
    clearPoll();
  });

  return {
    open,
    validate,
    close,
    get activeTab() {
      return activeTab;
    },
    dispose() {
      disposed = true;
      clearTimer();
      clearPoll();
      modal.close();
      preview.close();
      scope.close();
    },
  };
}
