#!/usr/bin/env bash
# Per-call latency of a local tool (read_local_cells) called by a server-hosted turn of the
# stand-in server through the local channel, beside the same tool called in process through the
# chat's built-in tools. Prints both per-call times and the ratio.
# Usage: bench/localchan.sh [N]   (default 200 calls; builds what it needs first)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-200}
build=${BUILD_DIR:-build}
[[ -n ${BUILD_DIR:-} && -x $build/bench/localchan_latency ]] || scripts/build localchan_latency >/dev/null
read -r channel inproc < <("$build/bench/localchan_latency" "$n")
awk -v c="$channel" -v p="$inproc" -v n="$n" 'BEGIN {
  printf "local tool call, %d calls: through the channel %.0f us, in process %.0f us, ratio %.1f\n", n, c, p, c / p
  printf "row:\tlocal tool call (channel vs in process)\t%.0f us\t%.0f us\t%.1f\t-\n", c, p, c / p
}'
