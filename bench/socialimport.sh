#!/usr/bin/env bash
# Imports a generated findings file of about 100 MB into a board of 10 000 rows and times jq
# reading the same file (jq -c . >/dev/null) in the same run. Prints both times, peak memory and
# the ratio.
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

out=$("$bin" import "$work/findings.jsonl" "$work/bench.db")
echo "$out" | grep -v '^seconds='
kw=$(echo "$out" | sed -n 's/^seconds=\([0-9.]*\) .*/\1/p')
kw_cpu=$(echo "$out" | sed -n 's/.*cpu=//p')

kw_peak=$(echo "$out" | sed -n 's/.*peak RSS \([0-9.]*\) MB.*/\1/p')
/usr/bin/time -o "$work/jq.time" -f '%e %U %S %M' jq -c . "$work/findings.jsonl" >/dev/null
read -r jq jq_user jq_sys jq_peak <"$work/jq.time"

awk -v kw="$kw" -v kwc="$kw_cpu" -v jq="$jq" -v kp="$kw_peak" -v jp="$jq_peak" -v jqc="$(awk -v u="$jq_user" -v s="$jq_sys" 'BEGIN{print u+s}')" \
    -v size="$size" 'BEGIN {
  printf "kelpwing import:        %.3f s wall, %.3f s CPU, %.1f MB/s\n", kw, kwc, size / 1e6 / kw
  printf "jq -c . >/dev/null:     %.3f s wall, %.3f s CPU, %.1f MB/s\n", jq, jqc, size / 1e6 / jq
  printf "ratio kelpwing/jq:      %.2f wall, %.2f CPU\n", kw / jq, kwc / jqc
  printf "peak memory:            kelpwing %.1f MB, jq %.1f MB\n", kp, jp / 1024
  printf "row:\timport %.0f MB of findings (CPU)\t%.3f s\tjq -c . %.3f s\t%.2f\t%.1f MB (jq %.1f MB)\n", size / 1e6, kwc, jqc, kwc / jqc, kp, jp / 1024
}'
