#!/usr/bin/env bash
# The chat service per turn mode, against the stand-in server and the scripted ACP agent: the
# opening (OpenChat to "chat_ready", OpenLocalAgent, OpenLocalTools to attached) and the send to
# the first token, each beside its reference in the same run (the ACP SDK's own client on the
# same agent; the same model request straight to the provider; the same server turn without local
# tools). Prints the medians and ratios, and one "row:" line per measurement.
# Usage: bench/chat_service.sh [ROUNDS]   (default 10; builds what it needs first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[[ -n ${BUILD_DIR:-} ]] || scripts/build chat_service_bench kelpwing_window >/dev/null
exec "$build/bench/chat_service_bench" "${1:-10}"
