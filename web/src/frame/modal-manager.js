// Keeps the overlay screens consistent: one active screen, the rest inert,
// Tab kept inside it, Escape closing it, and focus going in and coming back.

const SCREENS = [
  '#settings',
  '#optionalModal',
  '#jvmArgumentsModal',
  '#skinPanel',
  '#newsModal',
  '#playersModal',
  '#cleanInstallConfirm',
  '#login',
  '#passwordChange',
];
const AUTH_SCREENS = ['#login', '#passwordChange'];
const FOCUSABLE = 'button, input, textarea, select, a[href], [tabindex]';

function isRendered(element) {
  return typeof element.getClientRects === 'function' && element.getClientRects().length > 0;
}

function messageOf(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

export class ModalManager {
  #document;
  #$;
  #refreshMicrosoftSettings;
  #screens;
  #closeActions = new Map();
  #active = null;
  #returnFocus = new Map();
  #pointerTarget = null;
  #closed = false;
  #observer;
  #onKeyDown;
  #onPointerDown;

  constructor(options = {}) {
    const document = options.document ?? globalThis.document;
    const $ = options.$ ?? ((selector) => document.querySelector(selector));
    const Observer = options.MutationObserver ?? globalThis.MutationObserver;
    this.#document = document;
    this.#$ = $;
    this.#refreshMicrosoftSettings = options.refreshMicrosoftSettings;

    this.#screens = SCREENS.map((selector) => $(selector)).filter(Boolean);
    const hide = (selector) => () => $(selector)?.classList.add('hidden');
    const click = (selector) => () => $(selector)?.click();
    const actions = [
      ['#settings', () => options.closeSettings?.()],
      ['#jvmArgumentsModal', hide('#jvmArgumentsModal')],
      ['#optionalModal', hide('#optionalModal')],
      ['#skinPanel', options.closeSkin ?? click('#closeSkin')],
      ['#newsModal', () => options.closeNews?.()],
      ['#playersModal', () => options.closePlayers?.()],
      ['#cleanInstallConfirm', click('#cancelCleanInstall')],
    ];
    for (const [selector, action] of actions) {
      const screen = $(selector);
      if (screen) this.#closeActions.set(screen, action);
    }

    // The components overlay has no controller of its own.
    const openOptional = $('#openOptional');
    if (openOptional) openOptional.onclick = () => $('#optionalModal')?.classList.remove('hidden');
    const closeOptional = $('#closeOptional');
    if (closeOptional) closeOptional.onclick = () => $('#optionalModal')?.classList.add('hidden');

    this.#onKeyDown = (event) => this.#keyDown(event);
    this.#onPointerDown = (event) => {
      const target = event.target;
      this.#pointerTarget = typeof target?.closest === 'function' ? target.closest(FOCUSABLE) : null;
    };
    document.addEventListener('keydown', this.#onKeyDown);
    document.addEventListener('pointerdown', this.#onPointerDown, true);

    this.#observer = new Observer(() => this.sync());
    for (const screen of this.#screens) {
      this.#observer.observe(screen, { attributes: true, attributeFilter: ['class'] });
    }
    this.sync();
  }

  #visible(screen) {
    return Boolean(screen) && !screen.classList.contains('hidden');
  }

  sync() {
    if (this.#closed) return;
    const $ = this.#$;
    if (AUTH_SCREENS.some((selector) => this.#visible($(selector)))) {
      for (const [screen, action] of this.#closeActions) {
        if (this.#visible(screen)) action();
      }
    }

    const top = this.#screens.findLast((screen) => this.#visible(screen)) ?? null;
    const previous = this.#active;
    if (top === previous) return;

    this.#remember(top, previous);
    this.#active = top;

    const main = $('#mainScreen');
    for (const element of [main, ...this.#screens]) {
      if (element) element.inert = top !== null && element !== top;
    }

    if (top) this.#activate(top, previous);
    else if (previous) this.#restore(previous);
  }

  #remember(top, previous) {
    if (top && (!previous || this.#visible(previous))) {
      this.#returnFocus.set(top, this.#pointerTarget ?? this.#document.activeElement);
    }
    this.#pointerTarget = null;
  }

  #activate(screen, previous) {
    const stored = previous && !this.#visible(previous) ? this.#returnFocus.get(previous) : null;
    if (stored && screen.contains(stored)) {
      stored.focus();
    } else {
      const [first] = this.#focusables(screen);
      (first ?? screen).focus();
    }
    if (screen === this.#$('#skinPanel')) this.#refreshSkinPanel(screen);
  }

  #refreshSkinPanel(screen) {
    let pending;
    try {
      pending = Promise.resolve(this.#refreshMicrosoftSettings?.());
    } catch (error) {
      pending = Promise.reject(error);
    }
    pending.catch((error) => {
      if (this.#closed || this.#active !== screen) return;
      const status = this.#$('#microsoftStatus');
      if (status) status.textContent = messageOf(error);
    });
  }

  #restore(screen) {
    let element = this.#returnFocus.get(screen);
    if (!element) return;
    if (!element.isConnected) {
      // Rebuilt lists keep their buttons' ids; the id may hold "%" or ".", so no selector.
      element = element.id ? this.#document.getElementById(element.id) : null;
    }
    if (element && element.isConnected && isRendered(element)) element.focus();
  }

  #focusables(container) {
    const controls = this.#$('#windowControls');
    const candidates = [
      ...container.querySelectorAll(FOCUSABLE),
      ...(controls ? controls.querySelectorAll('button') : []),
    ];
    return candidates.filter((element) => !element.disabled && element.tabIndex >= 0 && isRendered(element));
  }

  #keyDown(event) {
    this.#pointerTarget = null;
    const screen = this.#active;
    if (!screen) return;
    if (event.key === 'Escape') {
      const action = this.#closeActions.get(screen);
      if (action) {
        event.preventDefault();
        action();
      }
    } else if (event.key === 'Tab') {
      this.#trapTab(screen, event);
    }
  }

  #trapTab(screen, event) {
    event.preventDefault();
    const elements = this.#focusables(screen);
    if (elements.length === 0) {
      screen.focus();
      return;
    }
    const index = elements.indexOf(this.#document.activeElement);
    if (index === -1) {
      elements[0].focus();
      return;
    }
    const count = elements.length;
    elements[event.shiftKey ? (index - 1 + count) % count : (index + 1) % count].focus();
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#observer.disconnect();
    this.#document.removeEventListener('keydown', this.#onKeyDown);
    this.#document.removeEventListener('pointerdown', this.#onPointerDown, true);
    for (const element of [this.#$('#mainScreen'), ...this.#screens]) {
      if (element) element.inert = false;
    }
    this.#returnFocus.clear();
  }
}

export function createModalManager(options = {}) {
  const manager = new ModalManager(options);
  return { close: () => manager.close() };
}
