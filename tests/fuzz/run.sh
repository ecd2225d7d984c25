#!/usr/bin/env bash
# Builds the self-update and URL fuzz targets with clang and runs each for a while
# over its seeds: run.sh <build-dir> <seconds per target> [target...]
# A crash fails the run; its input stays in <build-dir>/artifacts/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build dir}
seconds=${2:?seconds per target}
shift 2
# One target per fuzz_<target>.cpp here, as CMakeLists.txt builds them.
known=()
for f in "$here"/fuzz_*.cpp; do
  f=${f##*/fuzz_}
  known+=("${f%.cpp}")
done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${known[@]}")
for t in "${targets[@]}"; do
  if ! printf '%s\n' "${known[@]}" | grep -qxF -- "$t"; then
    echo "fuzz: no target named '$t'; targets: ${known[*]}" >&2
    exit 2
  fi
done

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, skipped"
  exit 0
fi
echo "fuzz: building the fuzz targets with clang in ${build%/}/…"
mkdir -p "$build"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j3 >/dev/null
# Signing key and signed seeds are made here, never committed.
node "$here/make_signed_seeds.mjs" "$build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# One target; its report is printed whole once it ends, so parallel runs do not interleave.
fuzz_one() {
  local t=$1 work="$build/corpus/$1" artifacts="$build/artifacts/$1/"
  mkdir -p "$work" "$artifacts" "$build/seeds/$t"
  if ! "$build/fuzz_$t" "$work" "$here/seeds/$t" "$build/seeds/$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$artifacts" -print_final_stats=1 >"$build/$t.log" 2>&1; then
    { echo "fuzz: $t FAILED; input kept in $artifacts"; tail -40 "$build/$t.log"; } >"$build/$t.report"
    return 1
  fi
  { echo "fuzz: $t for ${seconds}s"; grep -E "stat::number_of_executed_units" "$build/$t.log" || true; } >"$build/$t.report"
}
# As many targets at once as there are cores to run on.
status=0
running=0
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  running=$((running + 1))
  if ((running >= $(nproc))); then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
for t in "${targets[@]}"; do cat "$build/$t.report"; done
exit $status
