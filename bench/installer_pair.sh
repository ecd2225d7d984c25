#!/usr/bin/env bash
# Both installer checks in one pass over a 1 GiB installer against the slower check alone, quiet and under a background load, same rounds.
# Usage: bench/installer_pair.sh [BUILD_DIR] [--size-mib=N] [--rounds=N]
# BUILD_DIR defaults to build-bench of the checkout and is configured (Release) when it is not yet.
set -euo pipefail
source "$(dirname "$0")/installer-check.bash"
installer_check pair "$@"
