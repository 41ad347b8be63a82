#!/bin/sh
# Downloads 64 MiB from a loopback server through the program's transport and through the curl
# command-line tool, five times each, and prints both times and the ratio.
# Usage: bench/net.sh [build-folder]
set -eu
build=${1:-build}
bin="$build/bench/net_bench"
fifo=$(mktemp -u) && mkfifo "$fifo"
"$bin" serve <"$fifo" >"$fifo.url" &
exec 3>"$fifo"
while [ ! -s "$fifo.url" ]; do sleep 0.05; done
url="$(cat "$fifo.url")/big"
t0=$(date +%s.%N)
for i in 1 2 3 4 5; do "$bin" fetch "$url" >/dev/null; done
t1=$(date +%s.%N)
for i in 1 2 3 4 5; do curl -s -o /dev/null "$url"; done
t2=$(date +%s.%N)
exec 3>&-
wait
rm -f "$fifo" "$fifo.url"
awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  ours = b - a; ref = c - b;
  printf "transport: %.3f s  curl CLI: %.3f s  ratio: %.2f\n", ours, ref, ours / ref }'
