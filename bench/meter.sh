#!/bin/sh
# The usage meter's cost per streamed token: a turn of TOKENS streamed text deltas (default
# 100000) read through the model loop with and without the meter, RUNS times each in turn
# (default 7), for both APIs; prints medians, the ratio and the meter's CPU per token.
# Usage: [RUNS=N] bench/meter.sh [TOKENS] [build-folder]
set -eu
cd "$(dirname "$0")/.."
tokens=${1:-100000}
build=${2:-build}
if [ "$build" = build ]; then scripts/build meter_bench >/dev/null; else ninja -C "$build" meter_bench >/dev/null; fi
"$build/bench/meter_bench" "$tokens" "${RUNS:-7}"
