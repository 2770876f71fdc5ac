#!/usr/bin/env bash
# The world snapshot of a typed request by the Windows program under Wine: runs the first-run demo
# (scripts/run --windows) three times each way and reports the medians of the `world_snapshot_us` figure of its
# perf line. Cold: Wine's desktop process starts with the program, as in a fresh Wine session. Desktop running:
# another Wine program (Notepad) keeps the desktop up, as a Windows machine always has one.
# scripts/bench wine_world_snapshot runs it (a plain scripts/bench leaves it out, as it needs Wine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=3

# Runs the demo $runs times with the given wrapper and prints the median figure in µs (nothing when a run failed).
median_of_runs() {
  local figures=() out us i
  for i in $(seq 1 $runs); do
    out=$("$@" 2>&1) || echo "run $i failed" >&2
    echo "$out" >&2
    us=$(grep -o 'world_snapshot_us=[0-9]*' <<<"$out" | head -n 1 | cut -d= -f2 || true)
    [ -n "$us" ] && figures+=("$us")
  done
  echo "world_snapshot_us per run: ${figures[*]}" >&2
  [ ${#figures[@]} -eq $runs ] || return 0
  printf '%s\n' "${figures[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

goal_line() {
  if [ -z "$2" ]; then
    echo "goal: $1 | not measured | ≤ 100 ms | missed"
  else
    awk -v us="$2" -v t="$1" 'BEGIN {
      ms = us / 1000; printf "goal: %s | %.4g ms | ≤ 100 ms | %s\n", t, ms, (ms <= 100 ? "met" : "missed") }'
  fi
}

with_desktop() {
  local wine=/usr/lib/wine/wine64 keeper status=0
  export WINEPREFIX="$root/build/win64/run/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
  "$wine" notepad >/dev/null 2>&1 &
  keeper=$!
  sleep 3
  "$root/scripts/run" --windows || status=$?
  "$wine" taskkill /f /im notepad.exe >/dev/null 2>&1 || true
  wait "$keeper" || true
  return $status
}

# Inside the virtual display: one run beside a running desktop.
if [ "${1:-}" = "--with-desktop" ]; then
  with_desktop
  exit
fi

cold=$(median_of_runs "$root/scripts/run" --windows)
goal_line "world snapshot under Wine, cold desktop (median of $runs)" "$cold"
warm=$(median_of_runs xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash "$0" --with-desktop)
goal_line "world snapshot under Wine, desktop running (median of $runs)" "$warm"
