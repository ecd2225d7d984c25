import { test } from 'node:test';
import assert from 'node:assert/strict';
import { missingPaths, codeSpans } from './check-paths.mjs';

const files = [
  'README.md', 'bench/', 'bench/startup.sh', 'scripts/', 'scripts/run', 'src/', 'src/main.cpp',
  'src/shell/', 'src/shell/lifecycle.h',
  'tests/', 'tests/js/', 'tests/js/fake-clock.mjs', 'tests/js/skin-panel.test.mjs',
  'tools/', 'tools/local-server.mjs', 'tools/local-server/', 'tools/local-server/README.md',
  'tools/local-server/routes/', 'tools/local-server/routes/session.mjs',
  'web/', 'web/fonts/', 'web/fonts/f-a.woff2', 'web/fonts/f-b.woff2',
];

// [what, README, markdown, paths reported as naming nothing]
const cases = [
  ['a path from the root', 'README.md', '`tests/js/fake-clock.mjs` and `src/shell/`', []],
  ['a path from the root that names nothing', 'README.md', '`tests/js/fake-clok.mjs`', ['tests/js/fake-clok.mjs']],
  ['a folder from the root that names nothing', 'README.md', '`tests/css/`', ['tests/css/']],
  ['short forms the text around allows', 'README.md', '`fake-clock.mjs`, `js/`, `shell/lifecycle.h`', []],
  ['a short file name that names nothing', 'README.md', '`launcher_update.test.mjs`', ['launcher_update.test.mjs']],
  ['a short path that names nothing', 'README.md', '`shell/lifecycle.cpp`', ['shell/lifecycle.cpp']],
  ['a rooted path is never taken as short', 'README.md', '`tests/fake-clock.mjs`', ['tests/fake-clock.mjs']],
  ['placeholders', 'README.md', '`<build>/e2e-artifacts/a.png`, `src/<name>.js`, `worlds/<world>/*.json`', []],
  ['what a build or a run writes', 'README.md', '`build/screenshots/`, `build-asan/x.log`, `node_modules/.lock-stamp`, `ui-version.json`', []],
  ['absolute paths and addresses', 'README.md', '`/api/session`, `/proc/self/fd/N`, `http://127.0.0.1/x.mjs`, `/__test/src/`', []],
  ['commands: their path words', 'README.md', '`./scripts/run`, `node --test tests/js/`, `bench/none.sh BUILD_DIR`', ['bench/none.sh']],
  ['a command over a line break', 'README.md', '`node --test\ntests/js/skin-panl.test.mjs`', ['tests/js/skin-panl.test.mjs']],
  ['globs', 'README.md', '`tests/js/skin-*.test.mjs`, `tests/js/news-*.test.mjs`', ['tests/js/news-*.test.mjs']],
  ['brace lists: every member', 'README.md', '`web/fonts/f-{a,b}.woff2`, `web/fonts/f-{a,c}.woff2`', ['web/fonts/f-{a,c}.woff2']],
  ['from the README\'s own folder', 'tools/local-server/README.md', '`routes/session.mjs`, `../local-server.mjs`, `routes/microsoft.mjs`', ['routes/microsoft.mjs']],
  ['names, settings and texts are no paths', 'README.md', '`ctest -R e2e.startup`, `MYRELBROOK_BINARY_DIR`, `base::same_origin`, `0.6.3`, `text/event-stream`', []],
  ['fenced blocks are left out', 'README.md', '```sh\n`tests/none.mjs`\n```\n`tests/js/`', []],
];

test('backticked paths that name nothing', async (t) => {
  for (const [what, readme, markdown, expected] of cases) {
    await t.test(what, () => assert.deepEqual(missingPaths(markdown, readme, files), expected));
  }
});

test('code spans keep their text on one line', () => {
  assert.deepEqual(codeSpans('a `x\n  y` b ``'), ['x y']);
});
