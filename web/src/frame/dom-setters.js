// The small writes the screens make to elements found by selector; a missing
// element is skipped, as a screen may be rendered without every part.
export function domSetters($) {
  return {
    setText(selector, text) {
      const node = $(selector);
      if (node) node.textContent = text;
    },
    setHidden: (selector, hidden) => $(selector)?.classList.toggle('hidden', hidden),
    setDisabled(selector, disabled) {
      const node = $(selector);
      if (node) node.disabled = disabled;
    },
  };
}
