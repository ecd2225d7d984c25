#!/usr/bin/env bash
# Settings screen with real timers in headless Chromium against the stand-in
# serving the build's site: JVM preview requests per burst of keys, delay and
# superseded requests, and the Discord status poll rate.
# Usage: bench/settings.sh BUILD_DIR. Prints figures with their goals, no verdict.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
MYRELBROOK_BINARY_DIR="$build" exec node "$here/settings.mjs"
