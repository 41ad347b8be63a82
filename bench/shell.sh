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
# With PERF set, each start runs under `perf record` (its clock the wall clock, as the trace's) and
# the script also prints the CPU time each process had used up to the paint itself, from the
# samples: a figure that other work on the machine barely moves ("cpu by the paint" is read when
# the script sees the paint, by which time the page's bundle is running). perf and its memory are
# left out of the idle figures.
# Usage: [RUNS=5] [COMPARE=other/kelpwing] [PERF=1] bench/shell.sh [path to kelpwing]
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

# CPU time per process (by the name of its main thread) up to the paint, from perf's samples
# (one per millisecond of CPU).
perf_cpu() {
  local paint
  paint=$(awk '$3 == "painted" {printf "%.4f", $4 / 1000}' "$home/stderr")
  perf script -i "$1" -F comm,pid,tid,time 2>/dev/null | awk -v p="$paint" '
    { # COMM PID/TID TIME:, where the COMM of a thread may have spaces
      for (i = 2; i < NF && $i !~ /^[0-9]+\/[0-9]+$/; i++) {}
      split($i, id, "/"); t = $(i + 1); sub(":", "", t)
      if (id[1] == id[2]) name[id[1]] = $1  # the last: a child is named as its parent until exec
      if (t + 0 <= p + 0) n[id[1]]++ }
    END {
      for (k in n) {
        nm = (k in name) ? substr(name[k], 1, 15) : "pid" k
        if (n[k] >= 10 && nm != "perf") printf " %s=%dms", nm, n[k]
      }
    }'
}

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
  local t0 wrap=()
  [[ -n ${PERF:-} ]] && wrap=(perf record -q -k CLOCK_REALTIME -F 1000 -e cpu-clock -o "$home/perf.data" --)
  t0=$(ms)
  HOME=$home/data KELPWING_START_TRACE=1 "${wrap[@]}" "$program" 2>"$home/stderr" &
  pid=$!
  until grep -qs '^kelpwing start: painted ' "$home/stderr"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "the program ended before its first paint" >&2; cat "$home/stderr" >&2; exit 1; fi
    if (($(ms) - t0 > 60000)); then echo "no paint within 60 s" >&2; exit 1; fi
    sleep 0.02
  done
  local cpu="" p steps
  for p in $(tree "$pid"); do
    [[ -r /proc/$p/stat && $(cat /proc/$p/comm) != perf ]] || continue
    cpu+=" $(cut -c1-15 /proc/$p/comm | tr ' ' _)=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%d", ($14 + $15) * 1000 / hz}' /proc/$p/stat)ms"
  done
  steps=$(awk -v t0="$t0" '/^kelpwing start:/ {printf " %s %d", $3, $4 - t0}' "$home/stderr")
  echo "$label:$steps; cpu by the paint:$cpu; load average $(cut -d' ' -f1 /proc/loadavg)"
  last_mapped=$(awk -v t0="$t0" '$3 == "mapped" {printf "%d", $4 - t0}' "$home/stderr")
  last_painted=$(awk -v t0="$t0" '$3 == "painted" {printf "%d", $4 - t0}' "$home/stderr")
}
# Ends the running start; with PERF, prints its CPU up to the paint and keeps the total in the
# array named by $1.
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  if [[ -n ${PERF:-} ]]; then
    local line
    line=$(perf_cpu "$home/perf.data")
    echo "  cpu up to the paint (perf):$line"
    local -n totals=$1
    totals+=("$(tr ' ' '\n' <<<"$line" | awk -F= 'NF == 2 {s += $2} END {print s + 0}')")
  fi
}
perf_total=()
other_perf_total=()

for ((run = 1; run <= runs; run++)); do
  if [[ -n $compare ]]; then
    start_once "run $run ($compare)" "$compare"
    other_mapped+=("$last_mapped")
    other_painted+=("$last_painted")
    stop other_perf_total
  fi
  start_once "run $run" "$bin"
  mapped+=("$last_mapped")
  painted+=("$last_painted")
  if ((run < runs)); then stop perf_total; fi
done

sleep 5  # idle
total_rss=0
total_pss=0
printf '%-8s %-24s %10s %10s\n' pid process rss_kib pss_kib
for p in $(tree "$pid"); do
  [[ -r /proc/$p/status ]] || continue
  name=$(cat /proc/$p/comm)
  [[ $name == perf ]] && continue
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/$p/status)
  pss=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0)
  printf '%-8s %-24s %10s %10s\n' "$p" "$name" "${rss:-0}" "${pss:-0}"
  total_rss=$((total_rss + ${rss:-0}))
  total_pss=$((total_pss + ${pss:-0}))
done
printf '%-33s %10s %10s\n' total "$total_rss" "$total_pss"
# Where each process's PSS goes, from its smaps: anonymous memory (heaps, the JavaScript heap,
# caches), mapped files (libraries, fonts, the ICU data), shared memory (the frames and buffers
# between the WebKit processes) and stacks.
echo "PSS by kind of mapping (KiB):"
printf '%-8s %-24s %10s %10s %10s %10s\n' pid process anon files shared stack
for p in $(tree "$pid"); do
  [[ -r /proc/$p/smaps ]] || continue
  name=$(cat /proc/$p/comm)
  [[ $name == perf ]] && continue
  awk -v p="$p" -v name="$name" '
    /^[0-9a-f]+-[0-9a-f]+ / { m = $6; kind = "anon"
      if (m ~ /^\/dev\/shm|^\/memfd:|SYSV|^\/dev\/dri/) kind = "shared"
      else if (m ~ /^\//) kind = "files"
      else if (m ~ /^\[stack/) kind = "stack"
      next }
    /^Pss:/ { k[kind] += $2 }
    END { printf "%-8s %-24s %10d %10d %10d %10d\n", p, name, k["anon"], k["files"], k["shared"], k["stack"] }' "/proc/$p/smaps"
done
# The largest files mapped, over all processes.
echo "largest mapped files by PSS (KiB):"
for p in $(tree "$pid"); do
  [[ -r /proc/$p/smaps ]] && [[ $(cat /proc/$p/comm) != perf ]] || continue
  awk '/^[0-9a-f]+-[0-9a-f]+ / { m = $6; next } /^Pss:/ && m ~ /^\// { k[m] += $2 }
       END { for (f in k) print k[f], f }' "/proc/$p/smaps"
done | awk '{k[$2] += $1} END {for (f in k) print k[f], f}' | sort -rn | head -8
m_map=$(printf '%s\n' "${mapped[@]}" | median)
m_paint=$(printf '%s\n' "${painted[@]}" | median)
load=$(cut -d' ' -f1 /proc/loadavg)
if [[ -n $compare ]]; then
  echo "median of $runs runs of $compare: window mapped after $(printf '%s\n' "${other_mapped[@]}" | median) ms, first paint after $(printf '%s\n' "${other_painted[@]}" | median) ms"
fi
echo "median of $runs runs: window mapped after $m_map ms, first paint after $m_paint ms; load average $load"
if [[ -n ${PERF:-} ]]; then
  stop perf_total
  [[ -n $compare ]] && echo "median CPU of all processes up to the paint (perf), $compare: $(printf '%s\n' "${other_perf_total[@]}" | median) ms"
  echo "median CPU of all processes up to the paint (perf): $(printf '%s\n' "${perf_total[@]}" | median) ms"
fi
printf 'row:\twindow: first paint (median of %d starts)\t%d ms\t-\t-\t%d MB PSS (all processes)\n' \
  "$runs" "$m_paint" $((total_pss / 1024))
