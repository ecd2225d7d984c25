// The server list's scroll cue and the reveal of a result below the fold,
// on plain objects that play the few layout numbers the two read.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { scrollCut, watchScrollCue } from '../../../web/src/frame/scroll-cue.js';
import { revealInScrollBox } from '../../../web/src/frame/reveal.js';

test('which edges rows run past', () => {
  const CASES = [
    // [scrollTop, scrollHeight, clientHeight] → [top, bottom]
    [[0, 200, 200], [false, false]],
    [[0, 201, 200], [false, false]], // one pixel of rounding is not a cut
    [[0, 300, 200], [false, true]],
    [[50, 300, 200], [true, true]],
    [[99.5, 300, 200], [true, false]],
    [[100, 300, 200], [true, false]],
    [[0, 0, 0], [false, false]],
  ];
  for (const [[scrollTop, scrollHeight, clientHeight], [top, bottom]] of CASES) {
    assert.deepEqual(scrollCut({ scrollTop, scrollHeight, clientHeight }), { top, bottom }, `${scrollTop}/${scrollHeight}/${clientHeight}`);
  }
  assert.deepEqual(scrollCut(undefined), { top: false, bottom: false });
});

// A list with a class set, its scroll numbers, listeners and children.
function fakeList() {
  const classes = new Set();
  const listeners = new Map();
  return {
    scrollTop: 0,
    scrollHeight: 100,
    clientHeight: 100,
    children: [{ row: 1 }],
    classList: {
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)),
      contains: (name) => classes.has(name),
    },
    classes: () => [...classes].sort().join(' '),
    addEventListener: (type, fn) => listeners.set(type, fn),
    removeEventListener: (type, fn) => listeners.get(type) === fn && listeners.delete(type),
    fire: (type) => listeners.get(type)?.(),
    listening: (type) => listeners.has(type),
  };
}

// Observers that record what they watch and run their callback on demand.
function fakeView() {
  const view = { resize: null, mutation: null };
  view.ResizeObserver = class {
    constructor(fn) {
      this.fn = fn;
      this.watched = [];
      view.resize = this;
    }
    observe(target) {
      this.watched.push(target);
    }
    disconnect() {
      this.watched = [];
    }
  };
  view.MutationObserver = class {
    constructor(fn) {
      this.fn = fn;
      this.options = null;
      view.mutation = this;
    }
    observe(target, options) {
      this.target = target;
      this.options = options;
    }
    disconnect() {
      this.target = null;
    }
  };
  return view;
}

test('the list keeps its cut classes through scrolling, resizing and new rows, until stopped', () => {
  const list = fakeList();
  const view = fakeView();
  list.scrollHeight = 300;
  const stop = watchScrollCue(list, view);
  assert.equal(list.classes(), '', 'nothing read before the engine reports sizes');
  assert.deepEqual(view.resize.watched, [list, list.children[0]]);
  assert.deepEqual(view.mutation.options, { childList: true, subtree: true, characterData: true });
  list.scrollHeight = 100;
  view.resize.fn();
  assert.equal(list.classes(), '', 'all fits');

  // Rows arrive: they are watched, and their size report finds the list cut at its bottom.
  list.scrollHeight = 300;
  list.children = [{ row: 1 }, { row: 2 }, { row: 3 }];
  view.mutation.fn();
  assert.deepEqual(view.resize.watched, [list, ...list.children]);
  assert.equal(list.classes(), '');
  view.resize.fn();
  assert.equal(list.classes(), 'cut-bottom');

  list.scrollTop = 100;
  list.fire('scroll');
  assert.equal(list.classes(), 'cut-bottom cut-top');
  list.scrollTop = 200;
  list.fire('scroll');
  assert.equal(list.classes(), 'cut-top');

  // The window grows: everything fits again.
  list.clientHeight = 300;
  list.scrollTop = 0;
  view.resize.fn();
  assert.equal(list.classes(), '');

  stop();
  assert.equal(list.listening('scroll'), false);
  assert.deepEqual(view.resize.watched, []);
  assert.equal(view.mutation.target, null);
  stop();
});

test('without a list or observers the cue does nothing and fails nothing', () => {
  assert.equal(typeof watchScrollCue(null), 'function');
  // Without observers it reads the list at once and on every scroll.
  const list = fakeList();
  list.scrollHeight = 300;
  const stop = watchScrollCue(list, {});
  assert.equal(list.classes(), 'cut-bottom');
  list.scrollTop = 200;
  list.fire('scroll');
  assert.equal(list.classes(), 'cut-top');
  stop();
});

// An element inside a scrolling box: `box` and `element` are {top, height} in the window.
function scene({ box, element, shown = true, overflow = 'auto', scrollHeight = 1000, insideHidden = false }) {
  const scroller = {
    scrollTop: 100,
    scrollHeight,
    clientHeight: box.height,
    clientTop: 1,
    parentElement: null,
    getBoundingClientRect: () => ({ top: box.top - 1, bottom: box.top + box.height + 1 }),
    overflow,
  };
  const middle = { parentElement: scroller, overflow: 'visible', scrollHeight: 0, clientHeight: 0 };
  const target = {
    parentElement: middle,
    closest: (selector) => (selector === '.hidden' && insideHidden ? middle : null),
    getClientRects: () => {
      if (insideHidden) throw new Error('laid out inside a hidden screen');
      return shown ? [{}] : [];
    },
    getBoundingClientRect: () => ({ top: element.top, bottom: element.top + element.height }),
  };
  const view = { getComputedStyle: (e) => ({ overflowY: e.overflow }) };
  return { scroller, target, view };
}

test('a result below or above the visible part of its box is scrolled into it, with room for its outline', () => {
  const CASES = [
    // name, box, element → how far the box scrolls (scrollTop starts at 100)
    ['below the fold', { top: 200, height: 400 }, { top: 620, height: 100 }, 126],
    ['partly below', { top: 200, height: 400 }, { top: 550, height: 100 }, 56],
    ['above the top', { top: 200, height: 400 }, { top: 150, height: 40 }, -56],
    ['in sight', { top: 200, height: 400 }, { top: 300, height: 100 }, 0],
    ['taller than the box: its top first', { top: 200, height: 100 }, { top: 400, height: 300 }, 194],
  ];
  for (const [name, box, element, shift] of CASES) {
    const { scroller, target, view } = scene({ box, element });
    const moved = revealInScrollBox(target, view);
    assert.equal(scroller.scrollTop - 100, shift, name);
    assert.equal(moved, shift !== 0, name);
  }
});

test('nothing moves for a hidden result, a box that does not scroll, or a page without styles', () => {
  const geometry = { box: { top: 200, height: 400 }, element: { top: 620, height: 100 } };
  for (const [name, options, view] of [
    ['hidden', { ...geometry, shown: false }],
    ['overflow hidden', { ...geometry, overflow: 'hidden' }],
    ['nothing to scroll', { ...geometry, scrollHeight: 400 }],
    ['no styles', geometry, {}],
    ['inside a hidden screen', { ...geometry, insideHidden: true }],
  ]) {
    const built = scene(options);
    assert.equal(revealInScrollBox(built.target, view ?? built.view), false, name);
    assert.equal(built.scroller.scrollTop, 100, name);
  }
  assert.equal(revealInScrollBox(null), false);
});
