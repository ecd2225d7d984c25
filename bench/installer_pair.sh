#!/usr/bin/env bash
# Both installer checks in one pass over a 1 GiB installer, against the two checks in turn (over the map and over reads) and the slower hash alone.
# Usage: bench/installer_pair.sh BUILD_DIR [--size-mib=N]; run it under taskset for steadier figures.
set -euo pipefail
build=${1:?build dir}
cmake --build "$build" --target bench_update_verify >/dev/null
"$build/bench_update_verify" pair "${@:2}"
