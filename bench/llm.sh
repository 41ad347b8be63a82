#!/bin/sh
# Streams a scripted answer of TOKENS text deltas (default 100000) from a loopback model server
# (which builds the answer at the first request and then only sends it, so both sides' time is
# the client's: starting, reading, and, for the model loop, decoding and keeping the answer)
# and reads it through the model loop runner (request, SSE decoding, tool-less agent loop, token
# events) and with the curl command-line tool into /dev/null, RUNS times each in turn (default 7),
# so a busy moment of the machine or the server hits both alike; prints the median of each and
# their ratio, and the median of the ratios of each run to the curl run right after it (steadier
# where the machine's speed drifts) and of their differences, per token (the loop's overhead a
# token, whole runs: the start of the program included), for the Chat Completions and the
# Responses stream.
# BREAKDOWN=1 adds where the time goes: the seconds from the answer's head to its end when the
# answer is read only up to one layer (body bytes, lines, SSE events, decoded parts, the agent
# loop, the whole runner), medians of RUNS, beside curl's time from its first byte to the end.
# Usage: [RUNS=N] [BREAKDOWN=1] bench/llm.sh [TOKENS] [build-folder]
set -eu
cd "$(dirname "$0")/.."
tokens=${1:-100000}
build=${2:-build}
if [ "$build" = build ]; then
  scripts/build llm_bench llm_serve >/dev/null
else
  ninja -C "$build" llm_bench llm_serve >/dev/null
fi
bin="$build/bench/llm_bench"
fifo=$(mktemp -u) && mkfifo "$fifo"
"$build/bench/llm_serve" "$tokens" <"$fifo" >"$fifo.url" &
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
  ours="" ref=""
  for i in $(seq "${RUNS:-7}"); do
    t0=$(date +%s.%N)
    "$bin" run "$url" $flavour >/dev/null
    t1=$(date +%s.%N)
    curl -s -N -o /dev/null -H 'Content-Type: application/json' -d "$body" "$url$path"
    t2=$(date +%s.%N)
    ours="$ours $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
    ref="$ref $(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')"
  done
  echo "$ours" "|" "$ref" | awk -v api="$api" -v runs="${RUNS:-7}" -v tokens="$tokens" '
    function median(a, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { n = 0; m = 0; side = 0
      for (i = 1; i <= NF; i++) { if ($i == "|") side = 1; else if (side) r[++m] = $i; else o[++n] = $i }
      ours = median(o, n); ref = median(r, m)
      for (i = 1; i <= n; i++) { p[i] = o[i] / r[i]; d[i] = o[i] - r[i] }  # each run beside the curl run right after it
      printf "%s: median of %d, model loop %.3f s  curl CLI %.3f s  ratio %.2f (median of the paired ratios %.2f; overhead %.0f ns a token, the median of the paired differences)\n", api, runs, ours, ref, ours / ref, median(p, n), median(d, n) / tokens * 1e9
      printf "row:\tstreamed answer through the model loop (%s)\t%.3f s\tcurl CLI %.3f s\t%.2f\t-\n", api, ours, ref, ours / ref }'
  if [ "${BREAKDOWN:-0}" = 1 ]; then
    median() { sort -n | awk '{ a[NR] = $1 } END { printf "%.1f ms", (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) * 1000 }'; }
    line="$api after the head:"
    for layer in body lines events parts agent run; do
      line="$line  $layer $(for i in $(seq "${RUNS:-7}"); do
        "$bin" layer "$url" $layer $flavour | awk '/after the head/ { print $(NF - 4) }'
      done | median)"
    done
    line="$line  curl $(for i in $(seq "${RUNS:-7}"); do
      curl -s -N -o /dev/null -w '%{time_starttransfer} %{time_total}\n' -H 'Content-Type: application/json' \
        -d "$body" "$url$path" | awk '{ print $2 - $1 }'
    done | median)"
    echo "$line"
  fi
done
exec 3>&-
wait
rm -f "$fifo" "$fifo.url"
