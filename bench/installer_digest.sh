#!/usr/bin/env bash
# The digest check (SHA-256) of a 1 GiB installer against openssl speed sha256, quiet and under a background load, same rounds.
# Usage: bench/installer_digest.sh [BUILD_DIR] [--size-mib=N] [--rounds=N]
# BUILD_DIR defaults to build-bench of the checkout and is configured (Release) when it is not yet.
set -euo pipefail
source "$(dirname "$0")/installer-check.bash"
installer_check digest "$@"
