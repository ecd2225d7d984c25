#!/usr/bin/env bash
# The full signal storm against the real launcher (the stand-in serving the
# built interface, under a private display): stop signals to the launcher's
# process group at random moments, half SIGINT 0-400 ms after readiness, a
# quarter each SIGTERM and SIGHUP 0-6 s after the spawn, with busy loops on
# every core. Prints one row per kind (exit codes, signal deaths, processes
# left running, shutdown lines, start-up log lines) and fails when any try
# went wrong; a bad try's folder is kept and named. MODE: `default`,
# `ignoring` (the launcher started with SIGINT and SIGHUP ignored, as a
# background job or nohup starts it: an ignored one at a random moment, then
# SIGTERM) or `both`, TRIES each.
# Usage: bench/signal-storm.sh BUILD_DIR [TRIES=200] [AT_ONCE=4] [MODE=both]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
tries=${2:-200}
at_once=${3:-4}
mode=${4:-both}

if [ -z "${MYRELBROOK_BENCH_INNER:-}" ]; then
  cmake --build "$build" --target myrelbrook-launcher >/dev/null
  [ -f "$build/web-site/ui-version.json" ] || { echo "bench: no built interface in $build/web-site" >&2; exit 1; }
  MYRELBROOK_BENCH_INNER=1 exec "$here/../tests/harness/with-display" "$0" "$build" "$tries" "$at_once" "$mode"
fi

MYRELBROOK_LAUNCHER="$build/myrelbrook-launcher" MYRELBROOK_BINARY_DIR="$build" \
  exec node "$here/signal-storm.mjs" "$tries" "$at_once" "$mode"
