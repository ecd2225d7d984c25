import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadHtml } from '../fake-dom.mjs';

const PAGE = new URL('../../../web/index.html', import.meta.url);
const document = loadHtml(PAGE);
const byId = (id) => document.getElementById(id);

// Every element id of the page, screen by screen, in document order.
const SCREENS = [
  ['windowControls', ['minimizeWindow', 'closeWindow']],
  ['windowControlError', []],
  [
    'mainScreen',
    [
      'connectionNotice', 'connectionMessage', 'refreshState', 'profilePicker', 'gameProfile', 'profileTrigger',
      'profileLabel', 'profileMenu', 'profileCheck', 'accountBadge', 'accountSkin', 'accountPlayerName',
      'settingsButton', 'launcherHero', 'profileRuntime', 'runtimeLoader', 'profileLoader', 'runtimeVersion',
      'modCount', 'maintenance', 'localRecoveryHint', 'launcherDownloadPanel', 'launcherDownloadPercent',
      'launcherDownloadProgress', 'launcherDownloadFill', 'launcherDownloadBytes', 'status', 'detail', 'progress',
      'recoverLocalData', 'retrySession', 'retryProfiles', 'autoConnect', 'gameFailureActions', 'openGameLogs', 'play',
      'serverCount', 'servers', 'openNews', 'newsCount', 'contentRecovery', 'contentError', 'retryContent', 'news',
    ],
  ],
  [
    'settings',
    [
      'closeSettings', 'closeSettingsLabel', 'settingsTitle', 'settingsDescription', 'settingsTabs',
      'settingsTabGeneral', 'settingsTabJvm', 'settingsTabDiscord', 'settingsForm', 'settingsGeneral',
      'settingsGameFields', 'optionalSection', 'openOptional', 'gameServerSetting', 'repair', 'openInstanceFolder',
      'openLauncherLogs', 'localPlayerName', 'binaryVersion', 'uiVersion', 'uiUpdateStatus', 'updateLauncher',
      'launcherUpdateError', 'eventText', 'settingsJvm', 'jvmUnavailable', 'jvmFields', 'javaHint',
      'customJvmArguments', 'jvmHint', 'jvmError', 'resetJvmArguments', 'jvmPreview', 'showJvmArguments',
      'jvmPreviewStatus', 'settingsDiscord', 'discordStatus', 'discordPreviews', 'launcherPresencePreview',
      'gamePresencePreview', 'gamePresenceVersion', 'discordDisabled', 'jvmScope', 'settingsGameActions',
      'cleanInstall', 'cancelSettings',
    ],
  ],
  ['jvmArgumentsModal', ['jvmArgumentsTitle', 'fullJvmArguments', 'jvmCopyStatus', 'copyJvmArguments', 'closeJvmArguments']],
  ['optionalModal', ['optionalTitle', 'closeOptional', 'optionalGroups']],
  ['playersModal', ['playersTitle', 'playersServer', 'closePlayers', 'playersList', 'playersEmpty', 'playersNote']],
  [
    'newsModal',
    [
      'newsTitle', 'closeNews', 'newsArchive', 'previousNewsPage', 'newsPage', 'nextNewsPage', 'articleDate',
      'articleTitle', 'articleText', 'articleNumber', 'nextArticle',
    ],
  ],
  [
    'skinPanel',
    [
      'skinTitle', 'skinPlayerName', 'closeSkin', 'skinForm', 'skinPreview', 'skinModel', 'skinEmpty', 'deleteSkin',
      'logoutButton', 'skinFileTitle', 'skinFileFormat', 'skinFile', 'skinPickButton', 'skinFileName', 'skinError',
      'microsoftSettings', 'skinMicrosoftTitle', 'linkMicrosoft', 'linkMicrosoftLabel', 'microsoftStatus',
    ],
  ],
  ['cleanInstallConfirm', ['confirmTitle', 'cancelCleanInstall', 'confirmCleanInstall']],
  ['login', ['loginForm', 'loginSettingsButton', 'loginTitle', 'loginHint', 'loginError', 'microsoftLogin']],
  ['passwordChange', ['passwordChangeForm', 'passwordTitle', 'passwordChangeError', 'passwordChangeLogout']],
];

const OVERLAYS = [
  ['settings', 'settingsTitle', ['settings-screen']],
  ['jvmArgumentsModal', 'jvmArgumentsTitle', ['modal']],
  ['optionalModal', 'optionalTitle', ['modal']],
  ['playersModal', 'playersTitle', ['modal']],
  ['newsModal', 'newsTitle', ['modal']],
  ['skinPanel', 'skinTitle', ['modal']],
  ['cleanInstallConfirm', 'confirmTitle', ['modal', 'confirmation']],
  ['login', 'loginTitle', ['login']],
  ['passwordChange', 'passwordTitle', ['login']],
];

test('every id, in document order, each inside its screen', () => {
  const ids = document.allElements().map((e) => e.id).filter(Boolean);
  assert.deepEqual(ids, SCREENS.flatMap(([screen, inner]) => [screen, ...inner]));
  for (const [screen, inner] of SCREENS) {
    for (const id of inner) assert.ok(byId(id).closest(`#${screen}`), `${id} inside ${screen}`);
  }
});

test('the body: chrome, main screen, nine overlays, then the one module script', () => {
  const body = document.body;
  const children = body.children.map((e) => e.id || e.tagName.toLowerCase());
  assert.deepEqual(children, ['windowControls', 'windowControlError', 'mainScreen', ...OVERLAYS.map(([id]) => id), 'script']);
  const script = body.children.at(-1);
  assert.equal(script.getAttribute('type'), 'module');
  assert.equal(script.getAttribute('src'), 'src/frame/app.js');
  assert.equal(document.querySelectorAll('script').length, 1);
  assert.equal(byId('mainScreen').tagName, 'MAIN');
  assert.ok(byId('mainScreen').classList.contains('launcher-shell'));
});

test('overlay screens are hidden modal dialogs labelled by their titles', () => {
  for (const [id, title, classes] of OVERLAYS) {
    const screen = byId(id);
    assert.equal(screen.tagName, 'SECTION', id);
    assert.equal(screen.getAttribute('role'), 'dialog', id);
    assert.equal(screen.getAttribute('aria-modal'), 'true', id);
    assert.equal(screen.getAttribute('aria-labelledby'), title, id);
    assert.equal(screen.getAttribute('tabindex'), '-1', id);
    for (const name of ['hidden', ...classes]) assert.ok(screen.classList.contains(name), `${id}.${name}`);
  }
});

test('eleven drag regions, not in the JVM-arguments overlay', () => {
  const regions = document.querySelectorAll('[data-window-drag]');
  assert.equal(regions.length, 11);
  const where = (region) =>
    ['windowControls', 'mainScreen', 'settings', 'optionalModal', 'playersModal', 'newsModal', 'skinPanel', 'login', 'passwordChange']
      .find((id) => region.closest(`#${id}`));
  assert.deepEqual(regions.map(where), [
    'windowControls',
    'mainScreen',
    'mainScreen',
    'settings',
    'settings',
    'optionalModal',
    'playersModal',
    'newsModal',
    'skinPanel',
    'login',
    'passwordChange',
  ]);
  assert.ok(regions[1].matches('header.app-header'));
  for (const region of regions.slice(5, 9)) assert.ok(region.classList.contains('modal-heading'));
});

test('the head', () => {
  assert.equal(document.documentElement.getAttribute('lang'), 'ru');
  const links = document.querySelectorAll('link');
  assert.deepEqual(
    links.map((link) => [link.getAttribute('rel'), link.getAttribute('href')]),
    [
      ['icon', 'myrelbrook-logo.png'],
      ['stylesheet', 'app.css'],
      ['stylesheet', 'settings.css'],
      ['stylesheet', 'profile-picker.css'],
      ['stylesheet', 'launcher-download.css'],
      ['stylesheet', 'auth.css'],
      ['stylesheet', 'skin.css'],
      ['stylesheet', 'window-controls.css'],
    ],
  );
  assert.equal(links[0].getAttribute('type'), 'image/png');
  assert.equal(document.querySelector('title').textContent, 'Myrelbrook Launcher');
  assert.equal(document.querySelector('meta[name="viewport"]').getAttribute('content'), 'width=device-width,initial-scale=1');
  assert.equal(document.querySelector('meta[charset]').getAttribute('charset'), 'utf-8');
  assert.equal(document.querySelectorAll('style, base, meta[http-equiv]').length, 0);
  assert.equal(document.allElements().filter((e) => e.hasAttribute('style') || e.hasAttribute('nonce')).length, 0);
});

test('initial texts and states the controllers start from', () => {
  const rows = [
    ['status', 'Загрузка…'],
    ['detail', 'Проверяем локальные файлы'],
    ['modCount', '—'],
    ['play', 'Установить'],
    ['profileLabel', 'Загружаем сборки…'],
    ['binaryVersion', 'Лаунчер · загружаем версию…'],
    ['uiVersion', 'Интерфейс · загружаем версию…'],
    ['uiUpdateStatus', ''],
    ['skinPlayerName', '—'],
    ['skinFileName', 'Файл не выбран'],
    ['microsoftStatus', 'Сохранится сразу после загрузки.'],
    ['loginHint', 'Используйте аккаунт проекта.'],
    ['recoverLocalData', 'Восстановить'],
    ['retrySession', 'Повторить подключение'],
    ['retryProfiles', 'Повторить загрузку сборок'],
    ['retryContent', 'Повторить загрузку новостей и серверов'],
    ['refreshState', 'Повторить'],
    ['articleNumber', '0 / 0'],
  ];
  for (const [id, text] of rows) assert.equal(byId(id).textContent.trim(), text, id);
  for (const id of ['binaryVersion', 'uiVersion', 'uiUpdateStatus']) {
    assert.ok(byId(id).classList.contains('hidden'), id);
    assert.equal(byId(id).getAttribute('aria-hidden'), 'true', id);
  }
  for (const id of ['connectionNotice', 'accountBadge', 'updateLauncher', 'launcherDownloadPanel', 'microsoftLogin',
    'retrySession', 'retryProfiles', 'recoverLocalData', 'localRecoveryHint', 'gameFailureActions', 'microsoftSettings']) {
    assert.ok(byId(id).classList.contains('hidden'), `${id} hidden`);
  }
  assert.ok(byId('play').disabled);
  assert.ok(byId('profileTrigger').disabled);
  assert.ok(byId('profileMenu').hasAttribute('hidden'));
  assert.ok(byId('autoConnect').hasAttribute('checked'));
  assert.equal(byId('profileCheck').tagName, 'TEMPLATE');
  assert.equal(byId('accountSkin').getAttribute('width'), '32');
});

test('icons are inline SVG', () => {
  const icons = document.querySelectorAll('svg');
  assert.ok(icons.length > 10);
  for (const icon of icons) assert.equal(icon.getAttribute('aria-hidden'), 'true');
  assert.equal(document.querySelectorAll('img').filter((img) => /\.svg$/.test(img.getAttribute('src'))).length, 0);
});
