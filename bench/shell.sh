#!/usr/bin/env bash
# The desktop window's start and idle cost. Each run starts the program with KELPWING_START_TRACE
# set, which makes it report its start steps on standard error with their wall-clock times (see
# src/app/window_trace.h): "painted" is the page's first frame with content, from the page's own
# paint timing, so no screen polling stands between the paint and the figure. The times below are
# from just before the process was started; the script prints each run's steps, the medians of
# "mapped" and "painted", the CPU time each process had used by the paint, and, after the last
# run, the idle memory (RSS and PSS from /proc) of the program and of its WebKit helper processes.
# With COMPARE set to another build's kelpwing, each run starts that one first and then this one,
# and both medians are printed: on a shared machine only starts that alternate compare fairly.
# Usage: [RUNS=5] [COMPARE=other/kelpwing] bench/shell.sh [path to kelpwing]
#        (runs itself under xvfb-run without DISPLAY)
set -euo pipefail
bin=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/kelpwing}
runs=${RUNS:-5}
compare=${COMPARE:-}
# A desktop session has a D-Bus session bus; without one, GLib forks the program during its start
# to look for dbus-launch (three times), which no user's start pays. The runs get a bus of their own.
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$0" "$bin"
fi
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$bin"
fi
home=$(mktemp -d)
pid=""
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$home"' EXIT

ms() { date +%s%3N; }
tree() { echo "$1"; for c in $(pgrep -P "$1"); do tree "$c"; done; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

mapped=()
painted=()
other_mapped=()
other_painted=()
# One start of the program given (the one measured, or COMPARE's); it stays running. Prints the
# steps and sets last_mapped and last_painted.
start_once() {
  local label=$1 program=$2
  # The last run's output goes first: the new process truncates it only once it has started.
  rm -rf "$home/data" "$home/stderr" && mkdir -p "$home/data"
  local t0
  t0=$(ms)
  HOME=$home/data KELPWING_START_TRACE=1 "$program" 2>"$home/stderr" &
  pid=$!
  until grep -qs '^kelpwing start: painted ' "$home/stderr"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "the program ended before its first paint" >&2; cat "$home/stderr" >&2; exit 1; fi
    if (($(ms) - t0 > 60000)); then echo "no paint within 60 s" >&2; exit 1; fi
    sleep 0.02
  done
  local cpu="" p steps
  for p in $(tree "$pid"); do
    [[ -r /proc/$p/stat ]] || continue
    cpu+=" $(cut -c1-15 /proc/$p/comm | tr ' ' _)=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%d", ($14 + $15) * 1000 / hz}' /proc/$p/stat)ms"
  done
  steps=$(awk -v t0="$t0" '/^kelpwing start:/ {printf " %s %d", $3, $4 - t0}' "$home/stderr")
  echo "$label:$steps; cpu by the paint:$cpu; load average $(cut -d' ' -f1 /proc/loadavg)"
  last_mapped=$(awk -v t0="$t0" '$3 == "mapped" {printf "%d", $4 - t0}' "$home/stderr")
  last_painted=$(awk -v t0="$t0" '$3 == "painted" {printf "%d", $4 - t0}' "$home/stderr")
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

for ((run = 1; run <= runs; run++)); do
  if [[ -n $compare ]]; then
    start_once "run $run ($compare)" "$compare"
    other_mapped+=("$last_mapped")
    other_painted+=("$last_painted")
    stop
  fi
  start_once "run $run" "$bin"
  mapped+=("$last_mapped")
  painted+=("$last_painted")
  if ((run < runs)); then stop; fi
done

sleep 5  # idle
total_rss=0
total_pss=0
printf '%-8s %-24s %10s %10s\n' pid process rss_kib pss_kib
for p in $(tree "$pid"); do
  [[ -r /proc/$p/status ]] || continue
  name=$(cat /proc/$p/comm)
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/$p/status)
  pss=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0)
  printf '%-8s %-24s %10s %10s\n' "$p" "$name" "${rss:-0}" "${pss:-0}"
  total_rss=$((total_rss + ${rss:-0}))
  total_pss=$((total_pss + ${pss:-0}))
done
printf '%-33s %10s %10s\n' total "$total_rss" "$total_pss"
m_map=$(printf '%s\n' "${mapped[@]}" | median)
m_paint=$(printf '%s\n' "${painted[@]}" | median)
load=$(cut -d' ' -f1 /proc/loadavg)
if [[ -n $compare ]]; then
  echo "median of $runs runs of $compare: window mapped after $(printf '%s\n' "${other_mapped[@]}" | median) ms, first paint after $(printf '%s\n' "${other_painted[@]}" | median) ms"
fi
echo "median of $runs runs: window mapped after $m_map ms, first paint after $m_paint ms; load average $load"
printf 'row:\twindow: first paint (median of %d starts)\t%d ms\t-\t-\t%d MB PSS (all processes)\n' \
  "$runs" "$m_paint" $((total_pss / 1024))
