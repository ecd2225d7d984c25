// Script of the start-up splash: the title bar first, then the progress.
import { createWindowControls } from '../frame/window-controls.js';
import { createStartupUiProgress } from './startup-progress.js';

export { createStartupUiProgress };

function start() {
  if (typeof window === 'undefined' || typeof document === 'undefined') return;
  const shell = window.MyrelbrookShell;
  const controls = createWindowControls({ document, api: shell ? shell.currentWindow : undefined });
  const progress = createStartupUiProgress({ document, native: shell });
  window.addEventListener(
    'pagehide',
    () => {
      progress.close();
      controls.close();
    },
    { once: true },
  );
}

start();
