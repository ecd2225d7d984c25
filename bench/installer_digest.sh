#!/usr/bin/env bash
# The digest check (SHA-256) of a 1 GiB installer against openssl speed sha256, quiet and under a background load, same rounds.
# Usage: bench/installer_digest.sh [BUILD_DIR] [--size-mib=N] [--rounds=N]
# BUILD_DIR defaults to build-bench of the checkout and is configured (Release) when it is not yet.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$source_dir/build-bench
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
[ -f "$build/CMakeCache.txt" ] || cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_update_verify >/dev/null
"$build/bench_update_verify" digest "$@"
