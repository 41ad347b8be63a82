#!/usr/bin/env bash
# Runs every benchmark once, one after another: each script (bench/*.sh), the drivers that no
# script runs (collectors_bench) and the Google Benchmark programs (cdp_bench, mcphost_bench,
# names_bench, net_bench, vk_bench). Prints one table: the work, the reference tool, our figure,
# the reference's figure (measured by the same program in the same run), the ratio (ours /
# reference, lower is better), peak memory where measured, and the machine's 1-minute load
# average when that benchmark started (other helpers' work moves every figure).
# A script reports its rows as lines "row:<TAB>work<TAB>ours<TAB>reference<TAB>ratio<TAB>peak",
# the reference being the tool's name followed by its figure ("curl CLI 0.310 s"); the older
# net.sh lines are read as they are. Each program's whole output stays in build/bench-logs/.
# Sizes (environment): CELLS (100000), ROWS (100000), MB (100), RUNS (40).
# Usage: bench/all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cells=${CELLS:-100000}
rows=${ROWS:-100000}
mb=${MB:-100}
runs=${RUNS:-40}
gbench=(cdp_bench mcphost_bench names_bench net_bench vk_bench)
scripts/build kelpwing localstore_fill localtools_export socialimport_bench net_bench llm_bench llm_serve \
  vk_memory chat_service_bench kelpwing_window agentlink_bench acp_bench meter_bench \
  localchan_latency collectors_bench update_bench firsttoken_bench "${gbench[@]}" >/dev/null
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
load() { cut -d' ' -f1 /proc/loadavg; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Splits a row's reference "name figure..." at the first word that starts with a digit and
# appends the load: work, reference, ours, theirs, ratio, peak, load.
rows_of() {
  awk -F'\t' -v OFS='\t' -v load="$2" '{
    ref = $3; name = ref; fig = ref
    if (match(ref, /(^| )[0-9][0-9.]*( |$)/)) {
      name = substr(ref, 1, RSTART - 1); fig = substr(ref, RSTART + (RSTART > 1))
    } else if (ref == "-") { name = "-"; fig = "-" }
    if (name == "") name = "-"
    print $1, name, $2, fig, $4, ($5 == "" ? "-" : $5), load
  }' "$1"
}

for script in bench/*.sh; do
  name=$(basename "$script" .sh)
  [[ $name == all ]] && continue
  echo "running $script $(args_for "$name")" >&2
  l=$(load)
  # shellcheck disable=SC2046
  if ! "$script" $(args_for "$name") >"$logs/$name.log" 2>&1; then
    printf '%s\t-\tfailed (see %s)\t-\t-\t-\t%s\n' "$name" "$logs/$name.log" "$l" >>"$table"
    continue
  fi
  {
    grep '^row:' "$logs/$name.log" | cut -f2- || true
    case $name in
      net)
        sed -n 's/^transport: \([0-9.]*\) s  curl CLI: \([0-9.]*\) s  ratio: \([0-9.]*\)$/download 5 x 64 MiB on loopback\t\1 s\tcurl CLI \2 s\t\3\t-/p' \
          "$logs/$name.log" ;;
    esac
  } >"$logs/$name.rows"
  rows_of "$logs/$name.rows" "$l" >>"$table"
done

# The collectors' driver prints its own rows.
echo "running build/bench/collectors_bench" >&2
l=$(load)
if build/bench/collectors_bench >"$logs/collectors.log" 2>&1; then
  grep '^row:' "$logs/collectors.log" | cut -f2- >"$logs/collectors.rows" || true
  rows_of "$logs/collectors.rows" "$l" >>"$table"
else
  printf 'collectors_bench\t-\tfailed (see %s)\t-\t-\t-\t%s\n' "$logs/collectors.log" "$l" >>"$table"
fi

# Google Benchmark programs: one row per benchmark, from their JSON. The median of single runs
# (counter median_us) is the figure where a program measures it, else the mean time. A program
# whose reference is one of its own benchmarks says so in the counter vs_<reference>.
for prog in "${gbench[@]}"; do
  echo "running build/bench/$prog" >&2
  l=$(load)
  if ! "build/bench/$prog" --benchmark_format=json >"$logs/$prog.json" 2>"$logs/$prog.log"; then
    printf '%s\t-\tfailed (see %s)\t-\t-\t-\t%s\n' "$prog" "$logs/$prog.log" "$l" >>"$table"
    continue
  fi
  python3 - "$logs/$prog.json" "$prog" "$l" >>"$table" <<'PY'
import json, sys
doc, prog, load = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
refs = {"mcphost_bench": ("vs_direct", "direct MCP call")}
by_label = {}
out = []
for b in doc.get("benchmarks", []):
    if b.get("run_type") == "aggregate":
        continue
    if b.get("error_occurred"):
        out.append((f"{prog} {b['name']}", "-", "error: " + b.get("error_message", ""), "-", "-"))
        continue
    # The name with its arguments, without what only tells how it was run.
    parts = [x for x in b["name"].split("/")
             if not x.startswith(("iterations:", "repeats:", "min_time:")) and x not in ("real_time", "manual_time")]
    work = "/".join(parts).removeprefix("BM_")
    if b.get("label"):
        work += " (" + b["label"] + ")"
    if "median_us" in b:
        ours = (b["median_us"], "us median")
    else:
        ours = (b["real_time"], b["time_unit"])
    by_label[b.get("label", "")] = ours
    ratio_key, ref_name = refs.get(prog, ("", ""))
    out.append([f"{prog}: {work}", ref_name or "-", ours, ratio_key, b.get(ratio_key)])
for work, ref_name, ours, key, ratio in out:
    theirs = "-"
    if ref_name != "-" and isinstance(ours, tuple):
        ref = by_label.get("direct")
        theirs = f"{ref[0]:.1f} {ref[1]}" if ref else "-"
    fig = f"{ours[0]:.1f} {ours[1]}" if isinstance(ours, tuple) else ours
    r = f"{ratio:.2f}" if isinstance(ratio, (int, float)) else "-"
    print("\t".join([work, ref_name, fig, theirs, r, "-", load]))
PY
done

echo "machine: $(nproc) cores, load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
{
  printf 'work\treference\tkelpwing\treference figure\tratio\tpeak memory\tload\n'
  cat "$table"
} | column -t -s $'\t'
