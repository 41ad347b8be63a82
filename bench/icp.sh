#!/usr/bin/env bash
# The customer profile's assistant send (to the draft shown, beside the stand-in's own time for
# the model request) and the site list's per-key latency with 20 domains (beside a plain input),
# in Debian's chromium against the stand-in server. Builds the UI first.
# Usage: bench/icp.sh   (SENDS=30 KEYS=200 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
(cd frontend && npm run build >/dev/null)
exec devserver/node_modules/.bin/tsx bench/icp_bench.mts
