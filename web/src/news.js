// News card and news overlay. Placeholder: the overlay stays empty.

export function createNewsModal() {
  return {
    open() {},
    close() {},
    update() {},
  };
}
