#!/usr/bin/env bash
# both installer checks over one read of a 1 GiB installer, against the two in turn; $1 is the build dir.
set -euo pipefail
build=${1:?build dir}
if [ ! -x "$build/bench_update_verify" ]; then
  echo "bench_update_verify not built (Google Benchmark missing?)"
  exit 1
fi
"$build/bench_update_verify" pair "${@:2}"
