#!/usr/bin/env bash
# The digest check (SHA-256) of a 1 GiB installer against openssl speed sha256, same rounds.
# Usage: bench/installer_digest.sh BUILD_DIR [--size-mib=N]; run it under taskset for steadier figures.
set -euo pipefail
build=${1:?build dir}
cmake --build "$build" --target bench_update_verify >/dev/null
"$build/bench_update_verify" digest "${@:2}"
