// Build picker over the hidden build select. Placeholder: follows nothing yet.

export function createProfilePicker() {
  return {
    sync() {},
    close() {},
  };
}
