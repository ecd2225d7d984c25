#!/usr/bin/env bash
# The signature check (BLAKE2b-512, prehashed) of a 1 GiB installer against openssl speed blake2b512, same rounds.
# Usage: bench/installer_signature.sh BUILD_DIR [--size-mib=N]; run it under taskset for steadier figures.
set -euo pipefail
build=${1:?build dir}
cmake --build "$build" --target bench_update_verify >/dev/null
"$build/bench_update_verify" signature "${@:2}"
