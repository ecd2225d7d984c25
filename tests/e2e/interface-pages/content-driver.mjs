// Driver module for the real launcher (scenario ui.driver): once main is shown
// and the build area reports its failure, reports how many news previews and
// server rows the page drew (0 when none came within 30 s).
const report = (body) => fetch('/__test/report', { method: 'POST', body: JSON.stringify(body) });
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const count = (selector) => document.querySelectorAll(selector).length;

async function run() {
  report({ kind: 'loaded', hidden: document.hidden });
  for (let i = 0; document.hidden || document.getElementById('status')?.textContent !== 'Не удалось загрузить сборку'; i += 1) {
    if (i > 1800) throw new Error(`timed out waiting for the build failure (hidden ${document.hidden})`);
    await pause(50);
  }
  for (let i = 0; i < 600 && (count('#news > *') === 0 || count('#servers > *') === 0); i += 1) await pause(50);
  await document.fonts.ready;
  report({
    kind: 'content',
    news: count('#news > *'),
    servers: count('#servers > *'),
    serverCount: document.getElementById('serverCount')?.textContent,
    detail: document.getElementById('detail')?.textContent,
  });
}

run().catch((error) => report({ kind: 'driver-error', error: String(error?.message ?? error) }));
