#!/usr/bin/env bash
# Start-up time and peak memory (PSS of the process tree), the launcher against
# a minimal GTK + WebKitGTK program showing the same splash page:
# - first paint of the splash, launcher vs reference;
# - "main shown": spawn until `main`'s page (served by the stand-in local
#   server, ready at once) has painted, as a multiple of the splash's first
#   paint, with the memory of the launcher's tree (stand-in left out) and the
#   stand-in's log lined up with the spawn;
# - the same with the built interface (<build>/web-site, local world) in place
#   of the stand-in's minimal page: what the real page costs (bundle, styles,
#   fonts, its first requests) over the minimal one.
# Usage: bench/startup.sh BUILD_DIR [ROUNDS]. Prints medians and ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
rounds=${2:-7}

if [ -z "${MYRELBROOK_BENCH_INNER:-}" ]; then
  cmake --build "$build" --target myrelbrook-launcher bench_startup_probe bench_reference_webview >/dev/null
  [ -f "$build/web-site/ui-version.json" ] || { echo "bench: no built interface in $build/web-site" >&2; exit 1; }
  MYRELBROOK_BENCH_INNER=1 exec "$here/../tests/harness/with-display" "$0" "$build" "$rounds"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/myrelbrook-bench.XXXXXX")
probe="$build/bench_startup_probe"
breakdown="$here/startup_breakdown.mjs"
standin="$here/../tools/local-server.mjs"
mark=c0ffee  # the stand-in page's marker square

# A stand-in that outlived its launcher is ended by the pid it logged.
stop_standin() {
  local pid
  pid=$(node "$breakdown" --pid "$1" 2>/dev/null) || return 0
  [ -n "$pid" ] || return 0
  if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q myrelbrook-server; then kill -KILL "$pid" 2>/dev/null || true; fi
}
cleanup() {
  for log in "$work"/main*/standin-log.jsonl "$work"/interface*/standin-log.jsonl; do [ -e "$log" ] && stop_standin "$log"; done
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh copy each time: the data root is the executable's folder.
fresh_launcher() {  # folder -> path of the copied launcher
  mkdir -p "$1"
  cp "$build/myrelbrook-launcher" "$1/"
  echo "$1/myrelbrook-launcher"
}

field() { awk -v k="$1" '$1 == k {print $2}' <<<"$2"; }

splash() {  # label --title T|--role R program -> appends "ms kib" to $work/<label>
  local label=$1 how=$2 name=$3 program=$4 out
  if out=$("$probe" "$how" "$name" --timeout-ms 30000 -- "$program" 2>>"$work/$label.stderr"); then
    echo "$(field paint_ms "$out") $(field peak_pss_kib "$out")" >>"$work/$label"
  else
    echo "bench: $label did not paint: $(tail -n 3 "$work/$label.stderr")" >&2
  fi
}

# label round scenario [probe options] -> appends "ms kib splash_ms" to
# $work/<label>, the milestones to $work/<label>.milestones
main_shown() {
  local label=$1 dir="$work/$1$2" scenario=$3 launcher out
  shift 3
  launcher=$(fresh_launcher "$dir")
  ln -s "$standin" "$dir/myrelbrook-server"
  echo "$scenario" >"$dir/scenario.json"
  # A bench build (MYRELBROOK_BENCH_MARKS) writes its own marks to descriptor 9.
  if out=$(cd "$dir" && STANDIN_LOG="$dir/standin-log.jsonl" STANDIN_SCENARIO="$dir/scenario.json" \
      MYRELBROOK_BENCH_MARK_FD=9 \
      "$probe" --role main "$@" --also-role startup --exclude-comm node --timeout-ms 30000 -- "$launcher" \
      2>>"$work/$label.stderr" 9>"$dir/marks"); then
    # -1: `main` came before the splash had drawn anything but its background.
    local also
    also=$(field also_paint_ms "$out")
    [ "$also" = -1 ] && also=-
    echo "$(field paint_ms "$out") $(field peak_pss_kib "$out") $also" >>"$work/$label"
    echo "$(node "$breakdown" "$(field spawn_epoch_ms "$out")" "$dir/standin-log.jsonl" "$dir/marks") $(field paint_ms "$out")" \
      >>"$work/$label.milestones"
  else
    echo "bench: main was not shown ($label): $(tail -n 3 "$work/$label.stderr")" >&2
  fi
  stop_standin "$dir/standin-log.jsonl"
}

# Ready at once: READY when listening, health ready, the first status ready,
# acknowledged as soon as the page posts /api/ui/ready.
quick='"ready":{"delayMs":0},"health":{"ready":true},"startupStatus":{"acknowledge":"ready"}'
minimal() { main_shown main "$1" "{$quick}" --mark "$mark"; }
# The built interface paints its own dark page with text: more than one
# colour once `main` is mapped (it loaded while hidden).
interface() { main_shown interface "$1" "{$quick,\"world\":\"local\",\"ui\":{\"dir\":\"$build/web-site\"}}"; }

# The launcher's splash is found by its role, not its title: with no server
# beside it, start-up fails and retitles the window, sometimes before the
# probe has seen it.
for r in $(seq 1 "$rounds"); do
  if ((r % 2)); then
    splash launcher --role startup "$(fresh_launcher "$work/run$r")"
    splash reference --title "Myrelbrook Reference" "$build/bench_reference_webview"
    minimal "$r"
    interface "$r"
  else
    interface "$r"
    minimal "$r"
    splash reference --title "Myrelbrook Reference" "$build/bench_reference_webview"
    splash launcher --role startup "$(fresh_launcher "$work/run$r")"
  fi
done

median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
col() { if [ -e "$2" ]; then cut -d' ' -f"$1" "$2" | awk '$1 != "-"' | median; else echo nan; fi; }
count() { [ -e "$1" ] && wc -l <"$1" || echo 0; }
l_ms=$(col 1 "$work/launcher"); r_ms=$(col 1 "$work/reference"); m_ms=$(col 1 "$work/main")
l_kib=$(col 2 "$work/launcher"); r_kib=$(col 2 "$work/reference"); m_kib=$(col 2 "$work/main")
s_ms=$(col 3 "$work/main")
s_n=$(if [ -e "$work/main" ]; then awk '$3 != "-"' "$work/main" | wc -l; else echo 0; fi)
i_ms=$(col 1 "$work/interface"); i_kib=$(col 2 "$work/interface")

awk -v lm="$l_ms" -v rm="$r_ms" -v lk="$l_kib" -v rk="$r_kib" -v mm="$m_ms" -v mk="$m_kib" -v sm="$s_ms" -v sn="$s_n" \
    -v im="$i_ms" -v ik="$i_kib" -v ni="$(count "$work/interface")" \
    -v n="$rounds" -v nl="$(count "$work/launcher")" -v nr="$(count "$work/reference")" -v nm="$(count "$work/main")" 'BEGIN {
  printf "startup (median of %d alternating runs; painted: launcher %d, reference %d, main %d, interface %d)\n", n, nl, nr, nm, ni
  printf "%-26s %12s %12s %10s %10s\n", "metric", "launcher", "reference", "ratio", "goal"
  printf "%-26s %12.0f %12.0f %9.2fx %10s\n", "splash first paint (ms)", lm, rm, lm / rm, "<= 1.20x"
  d = (lk - rk) / 1024
  printf "%-26s %12.1f %12.1f %+9.1f %10s\n", "peak PSS (MiB)", lk / 1024, rk / 1024, d, "<= +15"
  printf "\nmain shown (stand-in server ready at once; against the launcher splash above)\n"
  printf "%-26s %12s %12s %10s %10s\n", "metric", "main", "splash", "ratio", "goal"
  printf "%-26s %12.0f %12.0f %9.2fx %10s\n", "painted (ms)", mm, lm, mm / lm, "<= 1.20x"
  printf "%-26s %12.1f %12.1f %+9.1f %10s\n", "peak PSS (MiB)", mk / 1024, lk / 1024, (mk - lk) / 1024, "(info)"
  printf "memory of the launcher tree without the stand-in; in these runs the splash painted in %d of %d (at %.0f ms)\n", sn, nm, sm
  printf "\nmain shown with the built interface (local world) against the minimal page\n"
  printf "%-26s %12s %12s %10s %10s\n", "metric", "interface", "minimal", "ratio", "goal"
  printf "%-26s %12.0f %12.0f %9.2fx %10s\n", "painted (ms)", im, mm, im / mm, "<= 1.15x"
  printf "%-26s %12.1f %12.1f %+9.1f %10s\n", "peak PSS (MiB)", ik / 1024, mk / 1024, (ik - mk) / 1024, "(info)"
  # The verdict in the form every judging bench prints, which ./scripts/bench gathers.
  missed = (lm / rm <= 1.2 ? "" : " [splash first paint]") (d <= 15 ? "" : " [peak PSS]") \
    (mm / lm <= 1.2 ? "" : " [main painted]") (im / mm <= 1.15 ? "" : " [interface painted]")
  print (missed == "" ? "goals: all met" : "goals missed:" missed)
}'

# Where the time to `main` goes, from the stand-in's log (median of the runs).
steps() {  # title milestones-file
  [ -s "$2" ] || return 0
  echo "$1, step by step (ms since spawn, median; step = median of per-run differences)"
  mapfile -t names < <(node "$breakdown" --names)
  names+=("main painted")
  awk -v names="$(printf '%s\n' "${names[@]}")" '
    function med(v, k,   i, j, t) {
      for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j-1] > v[j]; j--) { t = v[j]; v[j] = v[j-1]; v[j-1] = t }
      return k == 0 ? "nan" : (k % 2 ? v[(k+1)/2] : (v[k/2] + v[k/2+1]) / 2)
    }
    { for (c = 1; c <= NF; c++) cell[NR, c] = $c; cols = NF; rows = NR }
    END {
      split(names, name, "\n")
      printf "  %-24s %10s %10s\n", "spawn", 0, ""
      for (c = 1; c <= cols; c++) {
        ka = 0; ks = 0; delete at; delete st
        for (r = 1; r <= rows; r++) {
          if (cell[r, c] == "-") continue
          at[++ka] = cell[r, c] + 0
          prev = 0; for (p = c - 1; p >= 1; p--) if (cell[r, p] != "-") { prev = cell[r, p] + 0; break }
          st[++ks] = cell[r, c] - prev
        }
        printf "  %-24s %10s %10s\n", name[c], (ka ? sprintf("%.0f", med(at, ka)) : "-"), (ks ? sprintf("+%.0f", med(st, ks)) : "-")
      }
      print "  (deliberate waits: the 150 ms status poll interval and the 50 ms readiness slices)"
    }' "$2"
}
steps "main shown (minimal page)" "$work/main.milestones"
steps "main shown (built interface)" "$work/interface.milestones"
