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
# Then a turn in a running process, as the desktop program runs them (its process is already
# running, so no turn pays a program's start): each side also runs TURNS turns in one process
# (default 5; the model loop builds a runner for each, curl gets the URL TURNS times) and times
# each (curl: its "time_total"); the turns after the first of each process are pooled; prints their
# medians, the ratio and the loop's overhead a token.
# llm_bench keeps freed memory for the next turn as the desktop program does
# (base::KeepFreedMemory).
# BREAKDOWN=1 adds where the time goes: the seconds from the answer's head to its end when the
# answer is read only up to one layer (body bytes, lines, SSE events, decoded parts, the agent
# loop, the whole runner), medians of RUNS, beside curl's time from its first byte to the end;
# and the cost a token of each layer up to the whole runner, the answer read from memory (the
# fastest of ROUNDS rounds, default 9: steadier than the times over the network, which the
# machine's busy moments move).
# Usage: [RUNS=N] [TURNS=N] [BREAKDOWN=1] bench/llm.sh [TOKENS] [build-folder]
set -eu
cd "$(dirname "$0")/.."
tokens=${1:-100000}
build=${2:-build}
turns=${TURNS:-5}
[ "$turns" -ge 2 ] || { echo "TURNS must be 2 or more (the first turn of a process is left out)" >&2; exit 2; }
if [ "$build" = build ]; then
  scripts/build llm_bench llm_serve >/dev/null
else
  ninja -C "$build" llm_bench llm_serve >/dev/null
fi
bin="$build/bench/llm_bench"
# The server on the last CPU and both clients on the others, where there are two or more: a real
# model server is never on the user's machine, and on a shared CPU the scheduler's placement of
# each process, not its reading, decides its time (a client that shares the server's CPU takes
# about twice as long, curl as well as the model loop).
serve="" client=""
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  serve="taskset -c $(($(nproc) - 1))" client="taskset -c 0-$(($(nproc) - 2))"
  echo "the server on CPU $(($(nproc) - 1)), the clients on CPUs 0-$(($(nproc) - 2))"
fi
fifo=$(mktemp -u) && mkfifo "$fifo"
$serve "$build/bench/llm_serve" "$tokens" <"$fifo" >"$fifo.url" &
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
  $client "$bin" run "$url" $flavour  # warm-up, and shows what was received
  urls=$(for i in $(seq "$turns"); do printf '%s ' "$url$path"; done)
  elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
  ours="" ref="" warm_ours="" warm_ref=""
  for i in $(seq "${RUNS:-7}"); do
    t0=$(date +%s.%N)
    $client "$bin" run "$url" $flavour >/dev/null
    t1=$(date +%s.%N)
    $client curl -s -N -o /dev/null -H 'Content-Type: application/json' -d "$body" "$url$path"
    t2=$(date +%s.%N)
    ours="$ours $(elapsed "$t0" "$t1")" ref="$ref $(elapsed "$t1" "$t2")"
    # Each turn's seconds, but the first of each process's.
    warm_ours="$warm_ours $($client "$bin" run "$url" $flavour "$turns" |
      awk '/^turn/ && $2 != "1:" { printf "%s ", $3 / 1000 }')"
    # shellcheck disable=SC2086 # one word a URL
    warm_ref="$warm_ref $($client curl -s -N -H 'Content-Type: application/json' -d "$body" \
      -w '%{stderr}%{time_total}\n' $urls 2>&1 >/dev/null | tail -n +2 | tr '\n' ' ')"
  done
  echo "$ours" "|" "$ref" "|" "$warm_ours" "|" "$warm_ref" |
    awk -v api="$api" -v runs="${RUNS:-7}" -v tokens="$tokens" -v turns="$turns" '
    function median(a, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { side = 0; n[0] = n[1] = n[2] = n[3] = 0
      for (i = 1; i <= NF; i++) {
        if ($i == "|") { side++; continue }
        k = ++n[side]
        if (side == 0) o[k] = $i; else if (side == 1) r[k] = $i; else if (side == 2) wo[k] = $i; else wr[k] = $i
      }
      for (i = 1; i <= n[0]; i++) { p[i] = o[i] / r[i]; d[i] = o[i] - r[i] }  # each run beside the curl run right after it
      ours = median(o, n[0]); ref = median(r, n[1])
      printf "%s: median of %d, model loop %.3f s  curl CLI %.3f s  ratio %.2f (median of the paired ratios %.2f; overhead %.0f ns a token, the median of the paired differences)\n", api, runs, ours, ref, ours / ref, median(p, n[0]), median(d, n[0]) / tokens * 1e9
      printf "row:\tstreamed answer through the model loop (%s)\t%.3f s\tcurl CLI %.3f s\t%.2f\t-\n", api, ours, ref, ours / ref
      mo = median(wo, n[2]); mr = median(wr, n[3])
      printf "%s, a turn in a running process (median of %d turns a side, %d a process after its first): model loop %.1f ms  curl CLI %.1f ms  ratio %.2f (overhead %.0f ns a token)\n", api, n[2], turns - 1, mo * 1000, mr * 1000, mo / mr, (mo - mr) / tokens * 1e9
      printf "row:\tstreamed answer through the model loop, a turn in a running process (%s)\t%.1f ms\tcurl CLI %.1f ms\t%.2f\t-\n", api, mo * 1000, mr * 1000, mo / mr }'
  if [ "${BREAKDOWN:-0}" = 1 ]; then
    median() { sort -n | awk '{ a[NR] = $1 } END { printf "%.1f ms", (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) * 1000 }'; }
    line="$api after the head:"
    for layer in body lines events parts agent run; do
      line="$line  $layer $(for i in $(seq "${RUNS:-7}"); do
        $client "$bin" layer "$url" $layer $flavour | awk '/after the head/ { print $(NF - 4) }'
      done | median)"
    done
    line="$line  curl $(for i in $(seq "${RUNS:-7}"); do
      $client curl -s -N -o /dev/null -w '%{time_starttransfer} %{time_total}\n' \
        -H 'Content-Type: application/json' \
        -d "$body" "$url$path" | awk '{ print $2 - $1 }'
    done | median)"
    echo "$line"
    echo "$api $($client "$bin" decode "$url" $flavour)"
  fi
done
exec 3>&-
wait
rm -f "$fifo" "$fifo.url"
