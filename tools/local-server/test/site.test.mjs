import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { policy } from '../../../tests/e2e/splash-support.mjs';
import { launchStandin, startStandin, waitFor, writeScenario } from '../testing.mjs';

const root = mkdtempSync(join(tmpdir(), 'standin-site-'));
after(() => rmSync(root, { recursive: true, force: true }));

const RELEASE = { schema: 1, version: 'ui-20261213-0123456789ab-00000000042', releaseId: 'c'.repeat(64), apiVersion: 1 };
const BUNDLE = 'app-0123456789abcdef.js';
const INDEX = `<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Myrelbrook Launcher</title><link rel="stylesheet" href="app.css"></head>
<body><main id="app"></main>
<script type="module" src="${BUNDLE}"></script>
</body></html>
`;

function makeSite(dir) {
  mkdirSync(join(dir, 'site', 'fonts'), { recursive: true });
  mkdirSync(join(dir, 'src'), { recursive: true });
  mkdirSync(join(dir, 'pages'), { recursive: true });
  writeFileSync(join(dir, 'site', 'index.html'), INDEX);
  writeFileSync(join(dir, 'site', 'app.css'), 'main { color: red; }\n');
  writeFileSync(join(dir, 'site', BUNDLE), 'document.title = "bundle";\n');
  writeFileSync(join(dir, 'site', '.hidden'), 'secret\n');
  writeFileSync(join(dir, 'site', 'fonts', 'README.txt'), 'fonts\n');
  writeFileSync(join(dir, 'site', 'ui-version.json'), JSON.stringify(RELEASE));
  writeFileSync(join(dir, 'src', 'local-api.js'), 'export const ROUTES = {};\n');
  writeFileSync(join(dir, 'pages', 'stream.mjs'), "import '/__test/src/local-api.js';\n");
  writeFileSync(join(dir, 'driver.mjs'), 'globalThis.driven = true;\n');
  writeFileSync(join(dir, 'outside.txt'), 'outside\n');
}
makeSite(root);

const ui = { dir: join(root, 'site'), sources: join(root, 'src'), testPages: join(root, 'pages'), driver: join(root, 'driver.mjs') };
// A GET that sends the path as written (fetch would resolve dot segments).
const rawStatus = (origin, path) =>
  new Promise((resolve, reject) => {
    http.get(`${origin}${path}`, { path }, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on('error', reject);
  });

const api = (s) => ({ cookie: `myrelbrook_desktop=${s.token}`, 'x-myrelbrook-api-version': '1' });

describe('a built site from ui.dir', () => {
  let s;
  before(async () => {
    s = await launchStandin({ scenario: { ui } });
  });
  after(() => s.stop());

  test('"/" and "/index.html": the page with the base policy, the driver before its script, the cookie', async () => {
    for (const path of ['/', '/index.html']) {
      const reply = await fetch(s.pageUrl(path));
      assert.equal(reply.status, 200, path);
      assert.equal(reply.headers.get('content-type'), 'text/html; charset=utf-8');
      assert.equal(reply.headers.get('content-security-policy'), policy([]));
      assert.match(reply.headers.get('set-cookie'), new RegExp(`^myrelbrook_desktop=${s.token};`));
      const html = await reply.text();
      assert.equal(html, INDEX.replace(`<script type="module" src="${BUNDLE}">`, `<script type="module" src="/__test/driver.mjs"></script><script type="module" src="${BUNDLE}">`));
    }
    assert.equal(await (await fetch(`${s.origin}/__test/driver.mjs`)).text(), 'globalThis.driven = true;\n');
  });

  test('files of the folder; a miss is 404 and logged; nothing outside it or hidden', async () => {
    const css = await fetch(`${s.origin}/app.css`);
    assert.equal(css.status, 200);
    assert.equal(css.headers.get('content-type'), 'text/css; charset=utf-8');
    assert.equal(await css.text(), 'main { color: red; }\n');
    assert.equal((await fetch(`${s.origin}/${BUNDLE}`)).headers.get('content-type'), 'text/javascript; charset=utf-8');
    assert.equal(await (await fetch(`${s.origin}/fonts/README.txt`)).text(), 'fonts\n');
    assert.equal((await fetch(`${s.origin}/favicon.ico`)).status, 204);
    const misses = ['/settings.css', '/fonts', '/.hidden', '/%2e%2e/outside.txt', '/..%2foutside.txt', '/fonts/%2e%2e/%2e%2e/outside.txt'];
    for (const path of misses) assert.equal(await rawStatus(s.origin, path), 404, path);
    const logged = s.log().filter((e) => e.type === 'not-found').map((e) => e.path);
    assert.deepEqual(logged, misses);
  });

  test('runtime record and start-up status name the site\'s release', async () => {
    const runtime = await (await fetch(`${s.origin}/api/launcher-runtime`, { headers: api(s) })).json();
    assert.equal(runtime.uiVersion, RELEASE.version);
    assert.equal(runtime.uiReleaseId, RELEASE.releaseId);
    assert.equal(runtime.uiUpdateChannel, 'stable');
    assert.equal(runtime.launcherUpdateChannel, 'stable');
    assert.equal(typeof runtime.binaryVersion, 'string');
    const status = await (await fetch(`${s.origin}/api/ui/startup-status`, { headers: api(s) })).json();
    assert.equal(status.releaseId, RELEASE.releaseId);
  });

  test('a harness page runs its test module on the real markup; sources and pages are served', async () => {
    const reply = await fetch(s.pageUrl('/__test/page/stream'));
    assert.equal(reply.status, 200);
    assert.equal(reply.headers.get('content-security-policy'), policy([]));
    const html = await reply.text();
    assert.ok(html.includes('<main id="app"></main>'));
    assert.ok(!html.includes(BUNDLE));
    assert.ok(html.includes('<script type="module" src="/__test/driver.mjs"></script><script type="module" src="/__test/pages/stream.mjs"></script>'));
    assert.equal(await (await fetch(`${s.origin}/__test/pages/stream.mjs`)).text(), "import '/__test/src/local-api.js';\n");
    const source = await fetch(`${s.origin}/__test/src/local-api.js`);
    assert.equal(source.headers.get('content-type'), 'text/javascript; charset=utf-8');
    assert.equal(await source.text(), 'export const ROUTES = {};\n');
    // The page's relative links resolve under /__test/page/ and reach the site's files.
    assert.equal(await (await fetch(`${s.origin}/__test/page/app.css`)).text(), 'main { color: red; }\n');
    assert.equal(await (await fetch(`${s.origin}/__test/page/fonts/README.txt`)).text(), 'fonts\n');
    for (const path of ['/__test/page/missing', '/__test/page/..%2fdriver', '/__test/page/%2e%2e/outside.txt', '/__test/page/.hidden', '/__test/page/..%2f..%2fsrc/local-api.js', '/__test/src/%2e%2e/driver.mjs', '/__test/pages/nope.mjs']) {
      assert.equal(await rawStatus(s.origin, path), 404, path);
    }
  });
});

test('without ui.dir the minimal page stays, and other paths are API misses', async () => {
  const s = await launchStandin();
  try {
    const page = await fetch(s.pageUrl('/'));
    assert.equal(page.headers.get('content-security-policy'), null);
    assert.match(await page.text(), /__test\/page\.js/);
    assert.equal((await fetch(`${s.origin}/app.css`)).status, 404);
    assert.equal((await fetch(`${s.origin}/__test/page/stream`)).status, 404);
  } finally {
    await s.stop();
  }
});

test('ui paths are taken from the scenario file\'s folder', async () => {
  const folder = join(root, 'relative');
  makeSite(folder);
  const scenario = writeScenario(join(folder, 'scenario.json'), { ui: { dir: 'site', driver: 'driver.mjs' } });
  const s = await startStandin({ env: { PORT: '0', STANDIN_SCENARIO: scenario, MYRELBROOK_DESKTOP_TOKEN: 't' } });
  try {
    const line = await waitFor(() => s.lines.stdout.find((l) => l.startsWith('MYRELBROOK_READY ')), 20000, 'READY');
    const html = await (await fetch(`http://127.0.0.1:${line.split(' ')[1]}/?desktop_token=t`)).text();
    assert.ok(html.includes('/__test/driver.mjs'));
  } finally {
    s.child.stdin.end();
    await s.exited;
  }
});

test('a bad ui, world or script is refused with exit 2', async () => {
  writeFileSync(join(root, 'no-version.html'), INDEX);
  mkdirSync(join(root, 'empty'), { recursive: true });
  const cases = [
    [{ ui: { colour: 'red' } }, /unknown scenario key 'ui\.colour'/],
    [{ ui: { dir: join(root, 'absent') } }, /ui\.dir: no folder/],
    [{ ui: { dir: join(root, 'empty') } }, /ui\.dir: no index\.html/],
    [{ ui: { dir: join(root, 'src') } }, /ui\.dir: no index\.html/],
    [{ ui: { driver: join(root, 'site') } }, /ui\.driver: no file/],
    [{ ui: { sources: 7 } }, /ui\.sources must be a path or null/],
    [{ world: 'moon' }, /world must be one of local, remote/],
    [{ events: { retryMs: -1 } }, /events\.retryMs/],
    [{ scripts: {} }, /scripts must be a list/],
    [{ scripts: [{ route: 'GET /api/profiles', times: 0 }] }, /scripts: times must be/],
  ];
  await Promise.all(
    cases.map(async ([scenario, message], i) => {
      const path = writeScenario(join(root, `bad-${i}.json`), scenario);
      const s = await startStandin({ env: { PORT: '0', STANDIN_SCENARIO: path } });
      const { code } = await s.exited;
      assert.equal(code, 2, JSON.stringify(scenario));
      assert.match(s.lines.stderr.join('\n'), message);
    }),
  );
});
