// GLib, GIO, GDK, GTK and WebKit references are given back by the handles of
// platform/glib_ptr.h, one way everywhere. Prints each hand-written release
// (g_free, g_object_unref, g_clear_object, g_list_free_full, ...) in a source
// under <src> other than glib_ptr.h; exits 1 when there is any.
//   node tests/layers/check-glib-releases.mjs <src>
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

// The one file that names the release functions: as the handles' deleters.
const handles = 'platform/glib_ptr.h';

// A call of a release function of the GLib family: its name ends in free or
// unref, maybe with a variant after (g_free, g_list_free_full, g_bytes_unref,
// gdk_event_free, webkit_user_script_unref...), or is g_strfreev,
// g_hash_table_destroy or a g_clear_* of a reference. Not gtk_widget_destroy:
// widgets are GTK's own.
const release = new RegExp(String.raw`\b((?:g|gdk|gtk|webkit|soup|pango|cairo)_(?:\w+_)?(?:free|unref)(?:_\w+)?` +
  String.raw`|g_strfreev|g_hash_table_destroy|g_clear_(?:object|pointer|error|list|slist))\s*\(`, 'g');

// Comments and string literals blanked, line breaks kept, so that prose about
// a release is not taken for one and line numbers still hold.
function code(text) {
  return text.replace(/\bR"([^()\\\s]{0,16})\([\s\S]*?\)\1"|\/\*[\s\S]*?\*\/|\/\/[^\n]*|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'/g,
    (match) => match.replace(/[^\n]/g, ' '));
}

// [line, name] of every release call in one file's text.
export function releasesIn(text) {
  const found = [];
  code(text).split('\n').forEach((line, i) => {
    for (const m of line.matchAll(release)) found.push([i + 1, m[1]]);
  });
  return found;
}

function* sources(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(path);
    else if (/\.(h|hpp|cpp)$/.test(entry.name)) yield path;
  }
}

export function handReleases(src) {
  const found = [];
  for (const file of sources(src)) {
    const name = relative(src, file).split(sep).join('/');
    if (name === handles) continue;
    const lines = readFileSync(file, 'utf8').split('\n');
    for (const [line, fn] of releasesIn(lines.join('\n'))) {
      found.push(`src/${name}:${line}: ${fn}: ${lines[line - 1].trim()}`);
    }
  }
  return found.sort();
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const found = handReleases(process.argv[2]);
  for (const line of found) console.log(line);
  if (found.length) {
    console.log(`${found.length} release(s) by hand: own the reference with a handle of src/${handles}`);
    process.exit(1);
  }
}
