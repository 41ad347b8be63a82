#!/usr/bin/env bash
# An authenticated MCP tool call through a chat's MCP host while IDLE idle connections and SLOW
# connections trickling bodies without the secret are open, beside the same call on the idle
# host (the reference, same run). Prints both medians, the ratio and the resident memory.
# Usage: bench/mcphost_attack.sh [IDLE] [SLOW] [CALLS]   (default 10000 200 50)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[[ -n ${BUILD_DIR:-} && -x $build/bench/mcphost_attack ]] || scripts/build mcphost_attack >/dev/null
read -r idle attacked before after nidle nslow < <("$build/bench/mcphost_attack" "${1:-10000}" "${2:-200}" "${3:-50}")
awk -v i="$idle" -v a="$attacked" -v b="$before" -v f="$after" -v ni="$nidle" -v ns="$nslow" 'BEGIN {
  printf "tool call: idle host %.0f us, with %d idle and %d slow unauthenticated connections %.0f us, ratio %.2f; resident %d MiB -> %d MiB\n", i, ni, ns, a, a / i, b, f
  printf "row:\tMCP host tool call under attack (vs idle)\t%.0f us\t%.0f us\t%.2f\t-\n", a, i, a / i
}'
