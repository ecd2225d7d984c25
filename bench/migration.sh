#!/usr/bin/env bash
# The cost of making a migrated data folder durable: a portable folder's first
# preparation from a legacy folder of 300 files / 12 MiB and of 20,000 small
# files, without syncs, with syncfs (what the launcher does) and with an fsync
# of every copied file and folder. Prints medians and ratios.
# Usage: bench/migration.sh BUILD_DIR [ROUNDS]. The trees are made under
# BUILD_DIR (a real disk; tmpfs would make every sync free).
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
rounds=${2:-3}
cmake --build "$build" --target bench_migration >/dev/null
work=$(mktemp -d "$build/bench-migration.XXXXXX")
trap 'rm -rf "$work"' EXIT
df -T "$work" | awk 'NR == 2 { print "file system: " $2 }'
"$build/bench_migration" "$work" "$rounds"
