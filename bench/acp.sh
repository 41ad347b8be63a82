#!/bin/sh
# Streams CHUNKS answer chunks (default 10000) from the scripted ACP agent, five prompts in one
# session, through the program's session client (Prompt, token events) and through the official
# ACP SDK's client side in Node reading the same agent; prints chunks per second of both (prompt
# sent to answer, summed over the five) and the ratio (our time / reference time).
# Usage: bench/acp.sh [CHUNKS] [build-folder]
set -eu
cd "$(dirname "$0")/.."
chunks=${1:-10000}
build=${2:-build}
if [ "$build" = build ]; then scripts/build acp_bench >/dev/null; else ninja -C "$build" acp_bench >/dev/null; fi
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
printf '#!/bin/sh\nexec node %s/interop/acp_agent.mjs "$@"\n' "$PWD" >"$bin/codex-acp"
chmod +x "$bin/codex-acp"
runs=5
sum() { awk -F'"seconds":' '{ split($2, a, "}"); s += a[1]; n++ } END { printf "%.6f %d", s, n }'; }
set -- $(PATH="$bin:$PATH" "$build/bench/acp_bench" "$chunks" $runs | sum)
ours=$1
p="text $chunks"
set -- $(node interop/acp_client.mjs "$p" "$p" "$p" "$p" "$p" | sum)
ref=$1
awk -v c="$chunks" -v r="$runs" -v a="$ours" -v b="$ref" 'BEGIN {
  n = c * r
  printf "ACP answer chunks: session client %.0f/s (%.3f s)  official SDK client %.0f/s (%.3f s)  ratio %.2f\n", n / a, a, n / b, b, a / b
  printf "row:\t%d ACP answer chunks through Prompt into events\t%.0f chunks/s\tACP SDK client %.0f chunks/s\t%.2f\t-\n", n, n / a, n / b, a / b }'
