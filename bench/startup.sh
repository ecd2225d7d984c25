#!/usr/bin/env bash
# Start-up time to the splash's first paint and peak memory (PSS of the process
# tree), the launcher against a minimal GTK + WebKitGTK program showing the same
# page. Usage: bench/startup.sh BUILD_DIR [ROUNDS]. Prints medians and ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
rounds=${2:-7}

if [ -z "${MYRELBROOK_BENCH_INNER:-}" ]; then
  cmake --build "$build" --target myrelbrook-launcher bench_startup_probe bench_reference_webview >/dev/null
  MYRELBROOK_BENCH_INNER=1 exec "$here/../tests/harness/with-display" "$0" "$build" "$rounds"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/myrelbrook-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
probe="$build/bench_startup_probe"

one() {  # label title program -> appends "ms kib" to $work/<label>
  local label=$1 title=$2 program=$3 out
  out=$("$probe" --title "$title" -- "$program") || { echo "bench: $label did not paint" >&2; return 1; }
  echo "$(awk '/^paint_ms/{print $2}' <<<"$out") $(awk '/^peak_pss_kib/{print $2}' <<<"$out")" >>"$work/$label"
}

for r in $(seq 1 "$rounds"); do
  # A fresh copy each time: the data root is the executable's folder.
  mkdir -p "$work/run$r"
  cp "$build/myrelbrook-launcher" "$work/run$r/"
  if ((r % 2)); then
    one launcher "Myrelbrook Launcher" "$work/run$r/myrelbrook-launcher"
    one reference "Myrelbrook Reference" "$build/bench_reference_webview"
  else
    one reference "Myrelbrook Reference" "$build/bench_reference_webview"
    one launcher "Myrelbrook Launcher" "$work/run$r/myrelbrook-launcher"
  fi
done

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
l_ms=$(cut -d' ' -f1 "$work/launcher" | median)
r_ms=$(cut -d' ' -f1 "$work/reference" | median)
l_kib=$(cut -d' ' -f2 "$work/launcher" | median)
r_kib=$(cut -d' ' -f2 "$work/reference" | median)

awk -v lm="$l_ms" -v rm="$r_ms" -v lk="$l_kib" -v rk="$r_kib" -v n="$rounds" 'BEGIN {
  printf "startup (median of %d alternating runs)\n", n
  printf "%-22s %12s %12s %10s %10s\n", "metric", "launcher", "reference", "ratio", "goal"
  printf "%-22s %12.0f %12.0f %9.2fx %10s\n", "first paint (ms)", lm, rm, lm / rm, "<= 1.20x"
  d = (lk - rk) / 1024
  printf "%-22s %12.1f %12.1f %+9.1f %10s\n", "peak PSS (MiB)", lk / 1024, rk / 1024, d, "<= +15"
  printf "time %s, memory %s\n", (lm / rm <= 1.2 ? "within goal" : "OVER goal"), (d <= 15 ? "within goal" : "OVER goal")
}'
