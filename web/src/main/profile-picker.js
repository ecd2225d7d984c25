// Build picker in the header: a button with a drop-down list laid over the
// hidden build select, which stays the only source of the choice. The picker
// mirrors the select and fires its `change` when the user picks another row.

const TEXT = Object.freeze({ none: 'Нет доступных сборок' });

// Set on the build select while a build list is on its way (the markup sets
// it for the start-up): only then does an empty select read as loading.
export const LOADING = 'data-loading';

export const SEARCH_RESET_MS = 700;
const NAVIGATION_KEYS = new Set(['ArrowDown', 'ArrowUp', 'Home', 'End', 'Enter', ' ']);

export function clampIndex(index, count) {
  if (count <= 0) return -1;
  return Math.min(count - 1, Math.max(0, index));
}

// Row to highlight (or open at) for a navigation key; no wrap at either end.
export function navigationTarget(key, { open, activeIndex, selectedIndex, count }) {
  if (open) {
    if (key === 'Home') return 0;
    if (key === 'End') return count - 1;
    if (key === 'ArrowDown') return clampIndex(activeIndex + 1, count);
    if (key === 'ArrowUp') return clampIndex(activeIndex - 1, count);
    return activeIndex;
  }
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return selectedIndex;
}

// Type-ahead: the search text after typing `character` at `now`.
export function nextSearch(previous, lastSearch, character, now) {
  const base = now - lastSearch > SEARCH_RESET_MS ? '' : previous;
  return base + character.toLocaleLowerCase();
}

export function matchIndex(texts, search) {
  return texts.findIndex((text) => String(text).toLocaleLowerCase().startsWith(search));
}

export function isPrintableKey(event) {
  return typeof event.key === 'string' && event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey;
}

export function createProfilePicker(options = {}) {
  const { $, document = globalThis.document, now = () => Date.now(), MutationObserver = globalThis.MutationObserver } =
    options;
  const self = {
    root: $('#profilePicker'),
    select: $('#gameProfile'),
    trigger: $('#profileTrigger'),
    label: $('#profileLabel'),
    menu: $('#profileMenu'),
    activeIndex: -1,
    optionsKey: '',
    search: '',
    lastSearch: 0,
    observer: null,
  };
  const { root, select, trigger, label, menu } = self;
  const cleanups = [];
  let closed = false;
  const listen = (target, type, handler) => {
    target.addEventListener(type, handler);
    cleanups.push(() => target.removeEventListener(type, handler));
  };

  const rows = () => [...menu.children];
  const optionList = () => [...(select.options ?? [])];
  const selectedIndex = () => optionList().findIndex((option) => option.value === select.value);
  const isOpen = () => !menu.hidden;

  function optionRow(option, index) {
    const row = document.createElement('div');
    row.id = `profile-option-${index}`;
    row.className = 'profile-option';
    row.setAttribute('role', 'option');
    row.setAttribute('aria-selected', 'false');
    row.title = option.text;
    const check = $('#profileCheck')?.content?.firstElementChild;
    if (check) row.append(check.cloneNode(true));
    const text = document.createElement('span');
    text.className = 'profile-option-label';
    text.textContent = option.text;
    row.append(text);
    row.addEventListener('pointerdown', (event) => event.preventDefault());
    row.addEventListener('click', () => choose(index));
    row.addEventListener('pointermove', () => highlight(index));
    return row;
  }

  function syncOptions(list) {
    const key = JSON.stringify(list.map((option) => [option.value, option.text]));
    if (key === self.optionsKey) return;
    self.optionsKey = key;
    menu.replaceChildren(...list.map(optionRow));
  }

  function highlight(index, mark = true) {
    const all = rows();
    self.activeIndex = clampIndex(index, all.length);
    all.forEach((row, i) => row.classList.toggle('active', mark && i === self.activeIndex));
    const active = all[self.activeIndex];
    if (active) {
      trigger.setAttribute('aria-activedescendant', active.id);
      active.scrollIntoView?.({ block: 'nearest' });
    } else {
      trigger.removeAttribute('aria-activedescendant');
    }
  }

  function hide() {
    menu.hidden = true;
    trigger.setAttribute('aria-expanded', 'false');
    trigger.removeAttribute('aria-activedescendant');
    self.search = '';
  }

  function sync() {
    if (closed) return;
    const list = optionList();
    syncOptions(list);
    const chosen = selectedIndex();
    // While a list is on its way an empty select means "still loading": the
    // markup's loading label stays.
    const loading = list.length === 0 && select.hasAttribute(LOADING);
    if (!loading) {
      const text = chosen >= 0 ? list[chosen].text : TEXT.none;
      label.textContent = text;
      trigger.title = text;
    }
    trigger.disabled = select.disabled || list.length === 0;
    rows().forEach((row, i) => row.setAttribute('aria-selected', i === chosen ? 'true' : 'false'));
    if (trigger.disabled) hide();
    else if (isOpen()) highlight(chosen, false);
  }

  function open(index = selectedIndex()) {
    sync();
    if (trigger.disabled) return;
    trigger.focus();
    menu.hidden = false;
    trigger.setAttribute('aria-expanded', 'true');
    highlight(index, false);
  }

  function choose(index) {
    const option = optionList()[index];
    if (select.disabled || !option) return;
    hide();
    trigger.focus();
    if (option.value !== select.value) {
      select.value = option.value;
      select.dispatchEvent(new Event('change', { bubbles: true }));
    }
  }

  function navigate(key) {
    const count = rows().length;
    if (isOpen()) {
      if (key === 'Enter' || key === ' ') {
        choose(self.activeIndex);
        return;
      }
      highlight(navigationTarget(key, { open: true, activeIndex: self.activeIndex, count }));
      return;
    }
    open(navigationTarget(key, { open: false, selectedIndex: selectedIndex(), count }));
  }

  function searchFor(character) {
    const time = now();
    self.search = nextSearch(self.search, self.lastSearch, character, time);
    self.lastSearch = time;
    const search = self.search;
    if (!isOpen()) open();
    const index = matchIndex(
      optionList().map((option) => option.text),
      search,
    );
    if (index >= 0) highlight(index);
  }

  function onKeyDown(event) {
    if (event.key === 'Tab') {
      hide();
      return;
    }
    if (event.key === 'Escape') {
      if (isOpen()) {
        event.preventDefault();
        event.stopPropagation();
        hide();
      }
      return;
    }
    if (NAVIGATION_KEYS.has(event.key)) {
      event.preventDefault();
      navigate(event.key);
      return;
    }
    if (isPrintableKey(event)) {
      event.preventDefault();
      searchFor(event.key);
    }
  }

  function dismiss(event) {
    if (!root.contains(event.target)) hide();
  }

  listen(trigger, 'click', () => (isOpen() ? hide() : open()));
  listen(trigger, 'keydown', onKeyDown);
  listen(document, 'pointerdown', dismiss);
  listen(document, 'focusin', dismiss);
  listen(select, 'change', sync);
  if (MutationObserver) {
    self.observer = new MutationObserver(() => sync());
    self.observer.observe(select, { childList: true, attributes: true, attributeFilter: ['disabled', LOADING] });
  }
  sync();

  return {
    sync,
    close() {
      if (closed) return;
      hide();
      closed = true;
      self.observer?.disconnect();
      for (const cleanup of cleanups.splice(0).reverse()) cleanup();
    },
  };
}
