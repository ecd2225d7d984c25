#!/usr/bin/env bash
# Main screen drawing in headless Chromium against the stand-in local server
# serving the build's site: progress draws per event, the transfer detail's
# churn, and identical content refreshes.
# Usage: bench/main-screen.sh BUILD_DIR. Prints figures with their goals, no verdict.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
MYRELBROOK_BINARY_DIR="$build" exec node "$here/main-screen.mjs"
