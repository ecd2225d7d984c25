import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { handReleases, releasesIn } from './check-glib-releases.mjs';

// [what, source text, release calls found as [line, name]]
const cases = [
  ['g_free', 'char* s = g_uri_parse_scheme(u);\ng_free(s);', [[2, 'g_free']]],
  ['g_object_unref, guarded', 'if (info != nullptr) g_object_unref(info);', [[1, 'g_object_unref']]],
  ['g_clear_object and g_clear_error', 'g_clear_object(&o);\ng_clear_error(&e);', [[1, 'g_clear_object'], [2, 'g_clear_error']]],
  ['g_clear_pointer with a release function as its argument', 'g_clear_pointer(&s, g_free);', [[1, 'g_clear_pointer']]],
  ['g_error_free', 'g_error_free (error);', [[1, 'g_error_free']]],
  ['list and string-array releases', 'g_list_free_full(l, g_object_unref);\ng_slist_free(s);\ng_strfreev(v);',
    [[1, 'g_list_free_full'], [2, 'g_slist_free'], [3, 'g_strfreev']]],
  ['bytes, variants, tables', 'g_bytes_unref(b); g_variant_unref(v); g_hash_table_destroy(t);',
    [[1, 'g_bytes_unref'], [1, 'g_variant_unref'], [1, 'g_hash_table_destroy']]],
  ['GDK and WebKit releases', 'gdk_event_free(e);\nwebkit_user_script_unref(s);', [[1, 'gdk_event_free'], [2, 'webkit_user_script_unref']]],
  ['a release inside a hand-made deleter', 'struct D { void operator()(GError* e) const { g_error_free(e); } };', [[1, 'g_error_free']]],
  ['the handles that own references', 'glib::String s(g_uri_parse_scheme(u));\nauto info = glib::adopt(g_app_info_get_default_for_uri_scheme(s.get()));', []],
  ['a release function named as a deleter, not called', 'using Strings = glib::Handle<char*, g_strfreev>;', []],
  ['widgets are GTK\'s own', 'gtk_widget_destroy(window);', []],
  ['look-alike names', 'g_object_freeze_notify(o); EVP_MD_CTX_free(c); is_always_lock_free(x);', []],
  ['comments and strings', '// then g_object_unref(info)\n/* g_free(s); */ log("g_free(s)");', []],
  ['a raw string of script', 'R"JS(x = "it\'s"; g_free(s) // )JS";\ng_free(t);', [[2, 'g_free']]],
];

test('release calls in a source text', async (t) => {
  for (const [what, text, expected] of cases) {
    await t.test(what, () => assert.deepEqual(releasesIn(text), expected));
  }
});

test('every source but the handles file is checked', () => {
  const src = mkdtempSync(join(tmpdir(), 'glib-releases-'));
  try {
    const files = {
      'platform/glib_ptr.h': 'using String = Handle<char, g_free>;\ninline void drop(char* s) { g_free(s); }',
      'platform/opener_gio.cpp': 'GAppInfo* info = lookup();\nuse(info);\ng_object_unref(info);',
      'platform/updater/handover.hpp': 'g_clear_object(&launcher);',
      'shell/main_window.cpp': 'g_free(title);',
      'platform/notes.txt': 'g_free(s);',
    };
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(dirname(join(src, name)), { recursive: true });
      writeFileSync(join(src, name), text);
    }
    assert.deepEqual(handReleases(src), [
      'src/platform/opener_gio.cpp:3: g_object_unref: g_object_unref(info);',
      'src/platform/updater/handover.hpp:1: g_clear_object: g_clear_object(&launcher);',
      'src/shell/main_window.cpp:1: g_free: g_free(title);',
    ]);
  } finally {
    rmSync(src, { recursive: true, force: true });
  }
});
