#!/usr/bin/env bash
# An own-key turn's first answer token with every answer of the stand-in server delayed by
# DELAY ms (a slow link's round trip), beside curl asking the same model API through the same
# delay; a chat's first turn and its next one, medians of RUNS (see bench/firsttoken_bench.cpp).
# Usage: bench/firsttoken.sh [DELAY] [RUNS]   (defaults 50 and 7; builds what it needs first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[[ -n ${BUILD_DIR:-} ]] || scripts/build firsttoken_bench >/dev/null
exec "$build/bench/firsttoken_bench" "${1:-50}" "${2:-7}"
