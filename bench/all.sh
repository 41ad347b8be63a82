#!/usr/bin/env bash
# Runs every benchmark script (bench/*.sh) once, one after another, and prints one table: the
# work, our figure, the reference tool's figure (measured by the same script in the same run),
# the ratio (ours / reference, lower is better) and peak memory. A script reports its rows as
# lines "row:<TAB>work<TAB>ours<TAB>reference<TAB>ratio<TAB>peak"; the older net.sh lines are
# read as they are. Each script's whole output stays in build/bench-logs/ for a closer look.
# Sizes (environment): CELLS (100000), ROWS (100000), MB (100), RUNS (40).
# Usage: bench/all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cells=${CELLS:-100000}
rows=${ROWS:-100000}
mb=${MB:-100}
runs=${RUNS:-40}
scripts/build kelpwing localstore_fill localtools_export socialimport_bench net_bench llm_bench llm_serve \
  vk_memory chat_service_bench kelpwing_window agentlink_bench >/dev/null
export BUILD_DIR=build
logs=build/bench-logs
mkdir -p "$logs"

args_for() {
  case $1 in
    headless) echo "$runs" ;;
    localstore) echo "$cells" ;;
    localtools) echo "$rows" ;;
    socialimport) echo "$mb build" ;;
    net) echo "build" ;;
    *) echo "" ;;
  esac
}

table=$(mktemp)
trap 'rm -f "$table"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for script in bench/*.sh; do
  name=$(basename "$script" .sh)
  [[ $name == all ]] && continue
  echo "running $script $(args_for "$name")" >&2
  # shellcheck disable=SC2046
  if ! "$script" $(args_for "$name") >"$logs/$name.log" 2>&1; then
    printf '%s\tfailed (see %s)\t-\t-\t-\n' "$name" "$logs/$name.log" >>"$table"
    continue
  fi
  {
    grep '^row:' "$logs/$name.log" | cut -f2- || true
    case $name in
      net)
        sed -n 's/^transport: \([0-9.]*\) s  curl CLI: \([0-9.]*\) s  ratio: \([0-9.]*\)$/download 5 x 64 MiB on loopback\t\1 s\tcurl CLI \2 s\t\3\t-/p' \
          "$logs/$name.log" ;;
    esac
  } >>"$table"
done

echo "machine: $(nproc) cores, load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
{
  printf 'work\tkelpwing\treference\tratio\tpeak memory\n'
  cat "$table"
} | column -t -s $'\t'
