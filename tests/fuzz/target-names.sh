#!/usr/bin/env bash
# scripts/fuzz checks the target names before anything is built: an unknown
# name is a usage error (exit 2) that names every target, in a copy of the tree
# where cmake, clang++ and node only note that they were called. A known name
# reaches the build, so the check is proven to be what stops the others.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-names-XXXXXX")
trap 'rm -rf "$work"' EXIT

targets=()
for f in "$src"/tests/fuzz/fuzz_*.cpp; do
  f=${f##*/fuzz_}
  targets+=("${f%.cpp}")
done
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
((${#targets[@]} >= 5)) || fail "only ${#targets[@]} targets found in tests/fuzz"
for t in "${targets[@]}"; do
  grep -qF "\`$t\`" "$src/README.md" || fail "README.md does not name the fuzz target \`$t\`"
done

# A fresh copy: the scripts as they are, the targets' sources, stand-ins for the tools.
fresh_tree() {
  rm -rf "$work/tree" "$work/called"
  mkdir -p "$work/tree/scripts" "$work/tree/tests/fuzz" "$work/bin"
  cp "$src/scripts/fuzz" "$work/tree/scripts/"
  cp "$src/tests/fuzz/run.sh" "$src"/tests/fuzz/fuzz_*.cpp "$work/tree/tests/fuzz/"
  printf '#!/bin/sh\necho setup >>"%s/called"\n' "$work" >"$work/tree/scripts/setup"
  chmod +x "$work/tree/scripts/setup"
  for tool in cmake clang++ node; do
    printf '#!/bin/sh\necho %s >>"%s/called"\n' "$tool" "$work" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
  done
}
# Each entry of the build folder with its modification time, or "none".
build_state() {
  if [ -e "$work/tree/build-fuzz" ]; then
    (cd "$work/tree/build-fuzz" && find . -printf '%p %T@\n' | sort)
  else
    echo none
  fi
}

# [what | arguments | build folder beforehand (none, kept)]
cases=(
  "an unknown name|5 no_such_target|none"
  "an unknown name without SECONDS|no_such_target|none"
  "a known name and an unknown one|5 ${targets[0]} web-url|none"
  "two names in one argument|5 '${targets[0]} ${targets[1]}'|none"
  "an empty name|5 ''|none"
  "an unknown name beside a configured build folder|5 no_such_target|kept"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r what args before <<<"$entry"
  fresh_tree
  if [ "$before" = kept ]; then
    mkdir -p "$work/tree/build-fuzz/artifacts/web_url"
    echo "# configured" >"$work/tree/build-fuzz/build.ninja"
    touch -d '2020-01-01' "$work/tree/build-fuzz/build.ninja" "$work/tree/build-fuzz/artifacts/web_url" \
      "$work/tree/build-fuzz/artifacts" "$work/tree/build-fuzz"
  fi
  state=$(build_state)
  status=0
  (cd "$work" && eval "PATH=\"$work/bin:\$PATH\" tree/scripts/fuzz $args") >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 2 ] || fail "$what: exit $status, not 2"
  [ ! -s "$work/out" ] || fail "$what: wrote to standard output: $(cat "$work/out")"
  usage=$(grep '^usage: scripts/fuzz ' "$work/err" || true)
  [ -n "$usage" ] || fail "$what: no usage line in: $(cat "$work/err")"
  for t in "${targets[@]}"; do
    [[ " $usage " == *" $t "* ]] || fail "$what: the usage line does not name $t: $usage"
  done
  [ ! -e "$work/called" ] || fail "$what: called $(tr '\n' ' ' <"$work/called")"
  [ "$(build_state)" = "$state" ] || fail "$what: the build folder changed"
done

# run.sh, which ./scripts/test calls straight, checks them too.
fresh_tree
status=0
(cd "$work/tree" && PATH="$work/bin:$PATH" tests/fuzz/run.sh build-straight 5 no_such_target) >"$work/out" 2>"$work/err" ||
  status=$?
[ "$status" = 2 ] || fail "run.sh, an unknown name: exit $status, not 2"
grep -q "no target named 'no_such_target'; targets: ${targets[*]}\$" "$work/err" ||
  fail "run.sh, an unknown name: $(cat "$work/out" "$work/err")"
[ ! -e "$work/called" ] || fail "run.sh, an unknown name: called $(tr '\n' ' ' <"$work/called")"
[ ! -e "$work/tree/build-straight" ] || fail "run.sh, an unknown name: made its build folder"

# The control: a known name goes on to setup and the clang build, and says so first.
fresh_tree
(cd "$work" && PATH="$work/bin:$PATH" tree/scripts/fuzz 1 "${targets[0]}") >"$work/out" 2>"$work/err" || true
grep -qx 'fuzz: building the fuzz targets with clang in build-fuzz/…' "$work/out" ||
  fail "a known name: no word of the build before it: $(cat "$work/out" "$work/err")"
grep -qx cmake "$work/called" 2>/dev/null || fail "a known name: the build was not started"
[ -d "$work/tree/build-fuzz" ] || fail "a known name: no build folder"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "fuzz target names: ${#cases[@]} unknown-name cases, run.sh's own check and the control passed"
