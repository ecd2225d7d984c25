// A scrolling list whose rows run past an edge gets `cut-top` / `cut-bottom`,
// and the stylesheet fades that edge: the sign that there is more to scroll
// to, where the engine's own scrollbar stays hidden until hovered.

const SLACK = 1;

/** Whether rows run past each edge: {top, bottom}. */
export function scrollCut({ scrollTop = 0, scrollHeight = 0, clientHeight = 0 } = {}) {
  const room = scrollHeight - clientHeight;
  if (!(room > SLACK)) return { top: false, bottom: false };
  return { top: scrollTop > SLACK, bottom: scrollTop < room - SLACK };
}

/**
 * Keeps the two classes of `element` current through scrolling, resizing and
 * rows coming and going. Returns the function that stops watching.
 */
export function watchScrollCue(element, view = globalThis) {
  if (!element?.classList) return () => {};
  const update = () => {
    const cut = scrollCut(element);
    element.classList.toggle('cut-top', cut.top);
    element.classList.toggle('cut-bottom', cut.bottom);
  };
  const stops = [];
  if (typeof element.addEventListener === 'function') {
    element.addEventListener('scroll', update, { passive: true });
    stops.push(() => element.removeEventListener('scroll', update));
  }
  // The list's own size and each row's: a row grows when its players or fonts
  // arrive. The observer reports after the engine's own layout, so reading the
  // sizes never forces one (at start the page may still be taking its styles).
  const sizes = typeof view?.ResizeObserver === 'function' ? new view.ResizeObserver(update) : null;
  const watchRows = () => {
    if (!sizes) return;
    sizes.disconnect();
    sizes.observe(element);
    for (const row of element.children ?? []) sizes.observe(row);
  };
  if (sizes) stops.push(() => sizes.disconnect());
  if (typeof view?.MutationObserver === 'function') {
    // New rows are watched; their first size report brings the update.
    const rows = new view.MutationObserver(() => (sizes ? watchRows() : update()));
    rows.observe(element, { childList: true, subtree: true, characterData: true });
    stops.push(() => rows.disconnect());
  }
  if (sizes) watchRows();
  else update();
  return () => {
    for (const stop of stops.splice(0)) stop();
  };
}
