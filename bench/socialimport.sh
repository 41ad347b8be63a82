#!/usr/bin/env bash
# Imports a generated findings file of about 100 MB into a board of 10 000 rows and times jq
# reading the same file (jq -c . >/dev/null) in the same run, RUNS times each in turn (default
# 3). Prints the median times, the peak memory and the ratios, and how the import's peak memory
# grows with the rows it fills: the same import for a board of 10 000 and of 30 000 rows, every
# row reached (the file three times as large), the growth divided by the 20 000 rows more.
# Usage: bench/socialimport.sh [MB] [BUILD_DIR]   (defaults: 100, build; builds what it needs)
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-100}
build=${2:-build}
if [[ $build == build ]]; then
  scripts/build socialimport_bench >/dev/null
else
  ninja -C "$build" socialimport_bench >/dev/null
fi
bin=$build/bench/socialimport_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin" gen "$work/findings.jsonl" "$mb"
size=$(stat -c %s "$work/findings.jsonl")
lines=$(wc -l <"$work/findings.jsonl")
echo "file: $size bytes, $lines lines"

# RUNS of each in turn (default 3); the figures are the medians, peak memory the largest.
runs=${RUNS:-3}
: >"$work/kw.runs"
: >"$work/jq.runs"
for ((i = 0; i < runs; i++)); do
  out=$("$bin" import "$work/findings.jsonl" "$work/bench.db")
  [[ $i == 0 ]] && echo "$out" | grep -v '^seconds='
  kw_wall=$(echo "$out" | sed -n 's/^seconds=\([0-9.]*\) .*/\1/p')
  kw_cpu=$(echo "$out" | sed -n 's/.*cpu=//p')
  kw_peak=$(echo "$out" | sed -n 's/.*peak RSS \([0-9.]*\) MB.*/\1/p')
  echo "$kw_wall $kw_cpu $kw_peak" >>"$work/kw.runs"
  /usr/bin/time -o "$work/jq.time" -f '%e %U %S %M' jq -c . "$work/findings.jsonl" >/dev/null
  awk '{print $1, $2 + $3, $4 / 1024}' "$work/jq.time" >>"$work/jq.runs"
done
# Memory growth per matched row: the import's own peak for a 30 000-row board less that for a
# 10 000-row one.
"$bin" gen "$work/small.jsonl" 100 10000
"$bin" gen "$work/large.jsonl" 300 30000
# The import's own peak: above the memory of the board the caller built before it.
peak_of() { "$bin" import "$1" "$work/slope.db" "$2" | sed -n "s/^import's own peak: \([0-9.]*\) MB.*/\1/p"; }
p_small=$(peak_of "$work/small.jsonl" 10000)
p_large=$(peak_of "$work/large.jsonl" 30000)
rm -f "$work/small.jsonl" "$work/large.jsonl"
kw_row=$(awk -v a="$p_small" -v b="$p_large" 'BEGIN {printf "%.2f", (b - a) * 1024 / 20000}')
echo "import's own peak memory, board of 10 000 rows: $p_small MB, of 30 000 rows: $p_large MB: $kw_row KB per matched row"
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
kw=$(cut -d' ' -f1 "$work/kw.runs" | median)
kw_cpu=$(cut -d' ' -f2 "$work/kw.runs" | median)
kw_peak=$(cut -d' ' -f3 "$work/kw.runs" | sort -n | tail -n 1)
jq=$(cut -d' ' -f1 "$work/jq.runs" | median)
jq_cpu=$(cut -d' ' -f2 "$work/jq.runs" | median)
jq_peak=$(cut -d' ' -f3 "$work/jq.runs" | sort -n | tail -n 1)

awk -v kw="$kw" -v kwc="$kw_cpu" -v jq="$jq" -v kp="$kw_peak" -v jp="$jq_peak" -v jqc="$jq_cpu" -v kr="$kw_row" \
    -v size="$size" -v runs="$runs" 'BEGIN {
  printf "medians of %d runs each\n", runs
  printf "kelpwing import:        %.3f s wall, %.3f s CPU, %.1f MB/s\n", kw, kwc, size / 1e6 / kw
  printf "jq -c . >/dev/null:     %.3f s wall, %.3f s CPU, %.1f MB/s\n", jq, jqc, size / 1e6 / jq
  printf "ratio kelpwing/jq:      %.2f wall, %.2f CPU\n", kw / jq, kwc / jqc
  printf "peak memory:            kelpwing %.1f MB (%.2f KB more per matched row), jq %.1f MB\n", kp, kr, jp
  printf "row:\timport %.0f MB of findings (CPU)\t%.3f s\tjq -c . %.3f s\t%.2f\t%.1f MB, %.2f KB/matched row (jq %.1f MB)\n", size / 1e6, kwc, jqc, kwc / jqc, kp, kr, jp
}'
