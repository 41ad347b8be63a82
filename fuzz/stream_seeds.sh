#!/usr/bin/env bash
# Writes seed corpora for fuzz_llm_stream and fuzz_meter from the recorded answer streams of
# model servers and gateways (src/agent/meter/testdata/streams), with the first byte each target
# reads (the API and the reading for the decoders; an event stream with status 200 for the meter).
# Usage: fuzz/stream_seeds.sh OUT_DIR, then e.g.
#   ./fuzz/fuzz_llm_stream OUT_DIR/llm_stream -max_total_time=60
#   ./fuzz/fuzz_meter OUT_DIR/meter -max_total_time=60
set -euo pipefail
out=${1:?usage: fuzz/stream_seeds.sh OUT_DIR}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out/llm_stream" "$out/meter"
for f in "$here"/src/agent/meter/testdata/streams/*.sse; do
  name=$(basename "$f" .sse)
  api=0
  [[ $name == responses_* ]] && api=1
  for reading in 0 2; do  # copied, in place; pieces chosen by the rest of the byte
    printf "\\x$(printf %02x $((api | reading | 16)))" | cat - "$f" >"$out/llm_stream/$name-$reading"
  done
  printf '\x10' | cat - "$f" >"$out/meter/$name"
done
echo "seeds in $out/llm_stream and $out/meter"
