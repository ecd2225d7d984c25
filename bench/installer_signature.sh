#!/usr/bin/env bash
# signature check of a 1 GiB installer against the reference tools; $1 is the build dir.
set -euo pipefail
build=${1:?build dir}
if [ ! -x "$build/bench_update_verify" ]; then
  echo "bench_update_verify not built (Google Benchmark missing?)"
  exit 1
fi
"$build/bench_update_verify" signature "${@:2}"
