// Install and launch of the selected build. Placeholder: installs report that
// nothing ran.

export function createLaunchController() {
  return {
    async installProfile() {
      return false;
    },
    close() {},
  };
}
