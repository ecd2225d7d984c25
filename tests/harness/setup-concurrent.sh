#!/usr/bin/env bash
# Two ./scripts/setup at once in a copy without node_modules both end with a
# complete install; a stamp whose esbuild has gone is repaired by the next setup.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/setup-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$src/scripts/setup" "$work/scripts/"
cp "$src/package.json" "$src/package-lock.json" "$work/"

answers() {
  if ! (cd "$work" && node_modules/.bin/esbuild --version) >/dev/null 2>&1; then
    echo "FAIL: the local esbuild does not answer $1" >&2
    exit 1
  fi
}

"$work/scripts/setup" >"$work/first.log" 2>&1 &
first=$!
"$work/scripts/setup" >"$work/second.log" 2>&1 &
second=$!
status=0
wait "$first" || { status=1; cat "$work/first.log" >&2; }
wait "$second" || { status=1; cat "$work/second.log" >&2; }
[ "$status" = 0 ] || { echo "FAIL: a setup run failed" >&2; exit 1; }
answers "after two setups at once"

rm -rf "$work/node_modules/esbuild"
[ -f "$work/node_modules/.lock-stamp" ] || { echo "FAIL: no stamp after a complete install" >&2; exit 1; }
"$work/scripts/setup" >"$work/repair.log" 2>&1 || { cat "$work/repair.log" >&2; exit 1; }
answers "after a setup over a stamp without esbuild"
echo "setup: both concurrent runs and the repair ended with a complete install"
