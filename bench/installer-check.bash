# Sourced by bench/installer_*.sh: runs one case of bench_update_verify.
# Usage: installer_check CASE [BUILD_DIR] [--size-mib=N] [--rounds=N]
# BUILD_DIR defaults to build-bench of the checkout and is configured (Release) when it is not yet.
installer_check() {
  local kind=$1
  shift
  local source_dir build
  source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=$source_dir/build-bench
  if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    build=$1
    shift
  fi
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target bench_update_verify >/dev/null
  "$build/bench_update_verify" "$kind" "$@"
}
