#!/usr/bin/env bash
# Start to exit of one headless command on an empty board, against the sqlite3 CLI answering the
# same query from the same database: each runs R times in turn, and the script prints the median
# wall time of a run, the largest peak memory (RSS) of a run, and the ratios.
# Usage: bench/headless.sh [R]   (default 40; builds what it needs first)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-40}
build=${BUILD_DIR:-build}
[[ -n ${BUILD_DIR:-} ]] || scripts/build kelpwing >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/.kelpwing"
HOME=$work "$build/kelpwing" '{"command":"get_local_cells","dataset_id":"none"}' >/dev/null

python3 - "$runs" "$work" "$build/kelpwing" <<'PY'
import os, statistics, subprocess, sys, time
runs, home, kw = int(sys.argv[1]), sys.argv[2], sys.argv[3]
db = os.path.join(home, ".kelpwing", "rizizided.db")
env = dict(os.environ, HOME=home)
cmds = {
    "kelpwing": [kw, '{"command":"get_local_cells","dataset_id":"none"}'],
    "sqlite3": ["sqlite3", "-json", db, "SELECT row_key, column_key, value_json AS value, status, "
                "source FROM local_cells WHERE dataset_id='none'"],
}
times = {k: [] for k in cmds}
peaks = {k: 0 for k in cmds}
for _ in range(runs):
    for name, argv in cmds.items():
        t0 = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, check=True)
        times[name].append(time.perf_counter() - t0)
# Peak memory through GNU time (a child forked from Python would count Python's own pages).
for _ in range(3):
    for name, argv in cmds.items():
        out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], env=env, check=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        peaks[name] = max(peaks[name], int(out.stderr.strip().splitlines()[-1]))
kw_t, sq_t = statistics.median(times["kelpwing"]), statistics.median(times["sqlite3"])
print(f"empty board, {runs} runs each: median kelpwing {kw_t * 1000:.1f} ms, sqlite3 CLI "
      f"{sq_t * 1000:.1f} ms, ratio {kw_t / sq_t:.2f}; peak memory kelpwing {peaks['kelpwing'] / 1024:.1f} MB, "
      f"sqlite3 {peaks['sqlite3'] / 1024:.1f} MB, ratio {peaks['kelpwing'] / peaks['sqlite3']:.2f}")
print(f"row:\theadless start (empty board)\t{kw_t * 1000:.1f} ms\tsqlite3 CLI {sq_t * 1000:.1f} ms\t"
      f"{kw_t / sq_t:.2f}\t{peaks['kelpwing'] / 1024:.1f} MB (sqlite3 {peaks['sqlite3'] / 1024:.1f} MB)")
PY
