#!/bin/sh
# Streams a scripted answer of TOKENS text deltas (default 100000) from a loopback model server
# and reads it five times through the model loop runner (request, SSE decoding, tool-less agent
# loop, token events) and five times with the curl command-line tool into /dev/null; prints both
# times and the ratio, for the Chat Completions and the Responses stream.
# Usage: bench/llm.sh [TOKENS] [build-folder]
set -eu
cd "$(dirname "$0")/.."
tokens=${1:-100000}
build=${2:-build}
if [ "$build" = build ]; then scripts/build llm_bench >/dev/null; else ninja -C "$build" llm_bench >/dev/null; fi
bin="$build/bench/llm_bench"
fifo=$(mktemp -u) && mkfifo "$fifo"
"$bin" serve "$tokens" <"$fifo" >"$fifo.url" &
exec 3>"$fifo"
while [ ! -s "$fifo.url" ]; do sleep 0.05; done
url="$(cat "$fifo.url")"
for api in chat responses; do
  if [ $api = chat ]; then
    path=/chat/completions flavour=""
    body='{"model":"bench","stream":true,"messages":[{"role":"user","content":"пиши"}]}'
  else
    path=/responses flavour=responses
    body='{"model":"bench","stream":true,"input":[{"role":"user","content":"пиши"}]}'
  fi
  "$bin" run "$url" $flavour  # warm-up, and shows what was received
  t0=$(date +%s.%N)
  for i in 1 2 3 4 5; do "$bin" run "$url" $flavour >/dev/null; done
  t1=$(date +%s.%N)
  for i in 1 2 3 4 5; do
    curl -s -N -o /dev/null -H 'Content-Type: application/json' -d "$body" "$url$path"
  done
  t2=$(date +%s.%N)
  awk -v api="$api" -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
    ours = b - a; ref = c - b;
    printf "%s: model loop %.3f s  curl CLI %.3f s  ratio %.2f\n", api, ours, ref, ours / ref
    printf "row:\tstreamed answer through the model loop (%s)\t%.3f s\tcurl CLI %.3f s\t%.2f\t-\n", api, ours, ref, ours / ref }'
done
exec 3>&-
wait
rm -f "$fifo" "$fifo.url"
