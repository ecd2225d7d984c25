// Keeps one overlay screen active. Placeholder: watches nothing yet.

export function createModalManager() {
  return {
    close() {},
  };
}
