#!/usr/bin/env bash
# Skin figure and player heads in headless Chromium with software raster,
# against the stand-in local server serving the build's site: draw() time and
# the atlas build as ratios of the 30 fps frame, the draw cadence while idle,
# dragging, inactive and hidden, and the head loader's requests and cache.
# Usage: bench/skins.sh BUILD_DIR. Prints figures with their goals, no verdict.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
MYRELBROOK_BINARY_DIR="$build" exec node "$here/skins.mjs"
