// Brings an element that just appeared into the visible part of the box that
// scrolls it (the nearest ancestor that scrolls), moving that box as little as
// needed: a result shown below the fold would otherwise go unseen.

// Room kept beyond the element, so a focus outline (2px, 3px away) shows too.
const ROOM = 6;

/** Scrolls the element's scrolling ancestor; true when it moved. */
export function revealInScrollBox(element, view = globalThis) {
  // Inside a hidden screen: nothing to bring into view, and no layout forced.
  if (typeof element?.closest === 'function' && element.closest('.hidden')) return false;
  if (typeof element?.getClientRects !== 'function' || element.getClientRects().length === 0) return false;
  if (typeof view?.getComputedStyle !== 'function') return false;
  let box = element.parentElement;
  while (box) {
    const overflow = view.getComputedStyle(box).overflowY;
    if ((overflow === 'auto' || overflow === 'scroll') && box.scrollHeight > box.clientHeight) break;
    box = box.parentElement;
  }
  if (!box) return false;
  const top = box.getBoundingClientRect().top + box.clientTop;
  const bottom = top + box.clientHeight;
  const inner = element.getBoundingClientRect();
  let shift = 0;
  if (inner.bottom + ROOM > bottom) shift = inner.bottom + ROOM - bottom;
  // Taller than the box: its top comes first.
  if (inner.top - ROOM - shift < top) shift = inner.top - ROOM - top;
  if (shift === 0) return false;
  const before = box.scrollTop;
  box.scrollTop = before + shift;
  return box.scrollTop !== before;
}
