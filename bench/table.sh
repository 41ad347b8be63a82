#!/usr/bin/env bash
# The lead table with a board of ROWS rows × 30 columns from the stand-in server, in Debian's
# chromium: the board's answer to the first page painted, a filter change and a sort, each beside
# JSON.parse of the same payload in the same page; live changes at RATE cell events a second for
# SECONDS seconds (frames over 50 ms, how far the table lags the stream); the page's memory beside
# the payload's size. Builds the UI first.
# Usage: bench/table.sh   (ROWS=10000 RATE=2000 SECONDS=10 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
(cd frontend && npm run build >/dev/null)
exec devserver/node_modules/.bin/tsx bench/table_bench.mts
