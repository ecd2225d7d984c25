// A very small DOM for the page modules' tests: elements with attributes,
// ids, classes, text, listeners and the few selectors the modules use.
import { readFileSync } from 'node:fs';

const VOID = new Set(['meta', 'link', 'img', 'input', 'br', 'hr', 'path', 'source']);

class FakeClassList {
  constructor(element) {
    this.element = element;
  }
  #items() {
    return (this.element.getAttribute('class') ?? '').split(/\s+/).filter(Boolean);
  }
  contains(name) {
    return this.#items().includes(name);
  }
  add(...names) {
    const items = this.#items();
    for (const name of names) if (!items.includes(name)) items.push(name);
    this.element.setAttribute('class', items.join(' '));
  }
  remove(...names) {
    this.element.setAttribute('class', this.#items().filter((n) => !names.includes(n)).join(' '));
  }
  toggle(name, force) {
    const on = force === undefined ? !this.contains(name) : Boolean(force);
    if (on) this.add(name);
    else this.remove(name);
    return on;
  }
}

class FakeEventTarget {
  constructor() {
    this.listeners = new Map();
  }
  addEventListener(type, handler, options) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    const once = typeof options === 'object' && options !== null && options.once === true;
    this.listeners.get(type).push({ handler, once });
  }
  removeEventListener(type, handler) {
    const list = this.listeners.get(type) ?? [];
    this.listeners.set(
      type,
      list.filter((entry) => entry.handler !== handler),
    );
  }
  listenerCount(type) {
    return (this.listeners.get(type) ?? []).length;
  }
  dispatchEvent(event) {
    for (const entry of [...(this.listeners.get(event.type) ?? [])]) {
      if (entry.once) this.removeEventListener(event.type, entry.handler);
      entry.handler.call(this, event);
    }
    const property = this[`on${event.type}`];
    if (typeof property === 'function') property.call(this, event);
    return !event.defaultPrevented;
  }
}

// Parses compound selectors such as "tag", "#id", ".class", "[attr]",
// "[attr=\"v\"]" and "tag#id.class[attr]", joined by commas.
function parseSelector(selector) {
  return selector.split(',').map((part) => {
    const text = part.trim();
    const match = /^([a-zA-Z][\w-]*)?((?:#[\w-]+|\.[\w-]+|\[[^\]]+\])*)$/.exec(text);
    if (!match || text === '') throw new Error(`fake DOM cannot parse selector ${text}`);
    const attributes = [...match[2].matchAll(/\[([\w-]+)(?:="([^"]*)")?\]/g)].map((m) => ({
      name: m[1],
      value: m[2],
    }));
    const ids = [...match[2].matchAll(/#([\w-]+)/g)].map((m) => m[1]);
    const classes = [...match[2].matchAll(/\.([\w-]+)/g)].map((m) => m[1]);
    return { tag: match[1]?.toLowerCase(), attributes, ids, classes };
  });
}

export class FakeElement extends FakeEventTarget {
  constructor(tagName, ownerDocument) {
    super();
    this.tagName = tagName.toUpperCase();
    this.ownerDocument = ownerDocument;
    this.attributes = new Map();
    this.children = [];
    this.parentNode = null;
    this.text = '';
    this.classList = new FakeClassList(this);
    this.style = {};
  }
  get id() {
    return this.getAttribute('id') ?? '';
  }
  set id(value) {
    this.setAttribute('id', value);
  }
  get className() {
    return this.getAttribute('class') ?? '';
  }
  set className(value) {
    this.setAttribute('class', value);
  }
  get title() {
    return this.getAttribute('title') ?? '';
  }
  set title(value) {
    this.setAttribute('title', value);
  }
  get type() {
    return this.getAttribute('type') ?? '';
  }
  set type(value) {
    this.setAttribute('type', value);
  }
  get disabled() {
    return this.hasAttribute('disabled');
  }
  set disabled(value) {
    if (value) this.setAttribute('disabled', '');
    else this.removeAttribute('disabled');
  }
  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  removeAttribute(name) {
    this.attributes.delete(name);
  }
  hasAttribute(name) {
    return this.attributes.has(name);
  }
  get hidden() {
    return this.hasAttribute('hidden');
  }
  set hidden(value) {
    if (value) this.setAttribute('hidden', '');
    else this.removeAttribute('hidden');
  }
  // Progress bars reflect value and max as attributes.
  get value() {
    return Number(this.getAttribute('value') ?? 0);
  }
  set value(v) {
    this.setAttribute('value', v);
  }
  get max() {
    return Number(this.getAttribute('max') ?? 1);
  }
  set max(v) {
    this.setAttribute('max', v);
  }
  get textContent() {
    return this.text + this.children.map((c) => c.textContent).join('');
  }
  set textContent(value) {
    for (const child of this.children) child.parentNode = null;
    this.children = [];
    this.text = String(value);
  }
  appendChild(child) {
    child.parentNode?.removeChild(child);
    child.parentNode = this;
    this.children.push(child);
    return child;
  }
  removeChild(child) {
    this.children = this.children.filter((c) => c !== child);
    child.parentNode = null;
    return child;
  }
  append(...nodes) {
    for (const node of nodes) {
      if (typeof node === 'string') this.text += node;
      else this.appendChild(node);
    }
  }
  replaceChildren(...nodes) {
    this.textContent = '';
    this.append(...nodes);
  }
  get isConnected() {
    let node = this;
    while (node.parentNode) node = node.parentNode;
    return node === this.ownerDocument.documentElement;
  }
  contains(other) {
    for (let node = other; node; node = node.parentNode) if (node === this) return true;
    return false;
  }
  focus() {
    this.ownerDocument.activeElement = this;
  }
  click() {
    this.dispatchEvent(new FakeEvent('click'));
  }
  matches(selector) {
    return parseSelector(selector).some(
      ({ tag, attributes, ids, classes }) =>
        (!tag || tag === this.tagName.toLowerCase()) &&
        ids.every((id) => this.id === id) &&
        classes.every((name) => this.classList.contains(name)) &&
        attributes.every(({ name, value }) =>
          value === undefined ? this.hasAttribute(name) : this.getAttribute(name) === value,
        ),
    );
  }
  querySelector(selector) {
    return this.querySelectorAll(selector)[0] ?? null;
  }
  closest(selector) {
    for (let node = this; node; node = node.parentNode) {
      if (node instanceof FakeElement && node.matches(selector)) return node;
    }
    return null;
  }
  *descendants() {
    for (const child of this.children) {
      yield child;
      yield* child.descendants();
    }
  }
  querySelectorAll(selector) {
    return [...this.descendants()].filter((e) => e.matches(selector));
  }
  dispatchEvent(event) {
    // Bubble to the ancestors and then to the document.
    if (!event.target) event.target = this;
    for (let node = this; node; node = node.parentNode) FakeEventTarget.prototype.dispatchEvent.call(node, event);
    FakeEventTarget.prototype.dispatchEvent.call(this.ownerDocument, event);
    return !event.defaultPrevented;
  }
}

export class FakeDocument extends FakeEventTarget {
  constructor() {
    super();
    this.documentElement = new FakeElement('html', this);
  }
  createElement(tag) {
    return new FakeElement(tag, this);
  }
  get body() {
    return this.documentElement.querySelectorAll('body')[0] ?? null;
  }
  getElementById(id) {
    return [...this.documentElement.descendants()].find((e) => e.id === id) ?? null;
  }
  querySelectorAll(selector) {
    return this.documentElement.querySelectorAll(selector);
  }
  querySelector(selector) {
    return this.querySelectorAll(selector)[0] ?? null;
  }
  /** Every element created since construction, including the root. */
  allElements() {
    return [this.documentElement, ...this.documentElement.descendants()];
  }
}

export class FakeEvent {
  constructor(type, init = {}) {
    this.type = type;
    Object.assign(this, init);
    this.defaultPrevented = false;
  }
  preventDefault() {
    this.defaultPrevented = true;
  }
}

function decodeEntities(text) {
  return text
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&');
}

/** Builds a fake document from simple, well-formed HTML (no comments or raw text blocks). */
export function parseHtml(html) {
  const document = new FakeDocument();
  const root = document.documentElement;
  let current = null;
  const tokens = html.replace(/<!doctype[^>]*>/i, '').matchAll(/<(\/?)([a-zA-Z][\w-]*)([^>]*?)(\/?)>|([^<]+)/g);
  for (const token of tokens) {
    const [, closing, tag, rawAttributes, selfClosing, text] = token;
    if (text !== undefined) {
      if (current && text.trim()) current.text += decodeEntities(text);
      continue;
    }
    const name = tag.toLowerCase();
    if (closing) {
      let node = current;
      while (node && node.tagName.toLowerCase() !== name) node = node.parentNode;
      if (node) current = node === root ? null : node.parentNode;
      continue;
    }
    const element = name === 'html' ? root : document.createElement(name);
    for (const m of rawAttributes.matchAll(/([\w:-]+)(?:="([^"]*)")?/g)) {
      element.setAttribute(m[1], m[2] === undefined ? '' : decodeEntities(m[2]));
    }
    if (name !== 'html') (current ?? root).appendChild(element);
    if (!VOID.has(name) && !selfClosing) current = element;
  }
  return document;
}

export function loadHtml(url) {
  return parseHtml(readFileSync(url, 'utf8'));
}
