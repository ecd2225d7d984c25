// Harness page: the real local API client on the real markup, for the test to
// drive through page.evaluate.
import * as api from '/__test/src/frame/local-api.js';

window.harness = { ...api };
document.documentElement.dataset.harness = 'ready';
