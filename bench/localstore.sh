#!/usr/bin/env bash
# Upserts N cells and reads them back, once through kelpwing (store API + the headless
# get_local_cells command) and once through the sqlite3 command-line tool doing the same work
# (upserts in transactions of 1000, then one query printed as JSON). Prints both times (the
# read-back as the median of READS runs of each in turn), the read-back's peak memory and the
# ratios.
# Usage: bench/localstore.sh [N]   (default 100000; builds what it needs first)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
build=${BUILD_DIR:-build}
[[ -n ${BUILD_DIR:-} ]] || scripts/build kelpwing localstore_fill >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# kelpwing
export HOME=$work/home
mkdir -p "$HOME/.kelpwing"
t0=$(now)
"$build/bench/localstore_fill" "$HOME/.kelpwing/rizizided.db" "$n"
t1=$(now)
/usr/bin/time -o "$work/kw.mem" -f %M "$build/kelpwing" '{"command":"get_local_cells","dataset_id":"bench"}' >"$work/kw.out"
kw_cells=$(jq '.cells | length' "$work/kw.out")

# sqlite3 CLI, same schema and connection settings
db=$work/cli.db
sqlite3 "$db" "PRAGMA journal_mode=WAL;" >/dev/null
sqlite3 "$db" "CREATE TABLE local_cells (dataset_id TEXT NOT NULL, row_key TEXT NOT NULL,
  column_key TEXT NOT NULL, value_json TEXT, status TEXT DEFAULT 'done', source TEXT,
  updated_at REAL, PRIMARY KEY (dataset_id, row_key, column_key));"
awk -v n="$n" 'BEGIN {
  print "PRAGMA busy_timeout=5000;"
  for (i = 0; i < n; i++) {
    if (i % 1000 == 0) print "BEGIN;"
    printf "INSERT INTO local_cells VALUES (%s,%s,%s,%s,%s,%s,unixepoch(%s)) ON CONFLICT (dataset_id, row_key, column_key) DO UPDATE SET value_json=excluded.value_json, status=excluded.status, source=excluded.source, updated_at=excluded.updated_at;\n",
      "'\''bench'\''", "'\''77" 10000000 + int(i / 4) "'\''", "'\''col" (i % 4) "'\''", i, "'\''done'\''", "'\''local'\''", "'\''now'\''"
    if (i % 1000 == 999 || i == n - 1) print "COMMIT;"
  }
}' >"$work/upserts.sql"
t3=$(now)
sqlite3 "$db" <"$work/upserts.sql" >/dev/null
t4=$(now)
/usr/bin/time -o "$work/cli.mem" -f %M sqlite3 -json "$db" "SELECT row_key, column_key, value_json AS value, status, source FROM local_cells WHERE dataset_id='bench'" >"$work/cli.out"
cli_cells=$(jq 'length' "$work/cli.out")

# The read-back, timed: READS runs of each in turn (default 7), the median of each.
read -r kw_r cli_r < <(python3 - "${READS:-7}" "$build/kelpwing" "$db" "$work/out" <<'PY'
import statistics, subprocess, sys, time
reads, kw, db, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
cmds = [[kw, '{"command":"get_local_cells","dataset_id":"bench"}'],
        ["sqlite3", "-json", db, "SELECT row_key, column_key, value_json AS value, status, source "
         "FROM local_cells WHERE dataset_id='bench'"]]
times = [[], []]
for _ in range(reads):
    for i, argv in enumerate(cmds):
        with open(out, "w") as f:
            t0 = time.perf_counter()
            subprocess.run(argv, stdout=f, check=True)
            times[i].append(time.perf_counter() - t0)
print(statistics.median(times[0]), statistics.median(times[1]))
PY
)

kw_mem=$(tail -n 1 "$work/kw.mem")
cli_mem=$(tail -n 1 "$work/cli.mem")
awk -v n="$n" -v km="$kw_mem" -v cm="$cli_mem" -v a="$t0" -v b="$t1" -v d="$t3" -v e="$t4" \
    -v kw_r="$kw_r" -v cli_r="$cli_r" -v kc="$kw_cells" -v cc="$cli_cells" 'BEGIN {
  kw_w = b - a; cli_w = e - d
  printf "cells: kelpwing %d, sqlite3 %d\n", kc, cc
  printf "upsert %d cells: kelpwing %.3f s, sqlite3 CLI %.3f s, ratio %.2f\n", n, kw_w, cli_w, kw_w / cli_w
  printf "read back (median of '"${READS:-7}"'): kelpwing %.3f s, sqlite3 CLI %.3f s, ratio %.2f\n", kw_r, cli_r, kw_r / cli_r
  printf "total:           kelpwing %.3f s, sqlite3 CLI %.3f s, ratio %.2f\n", kw_w + kw_r, cli_w + cli_r, (kw_w + kw_r) / (cli_w + cli_r)
  printf "read-back peak memory: kelpwing %.1f MB, sqlite3 CLI %.1f MB, ratio %.2f\n", km / 1024, cm / 1024, km / cm
  printf "row:\tupsert %d cells\t%.3f s\tsqlite3 CLI %.3f s\t%.2f\t-\n", n, kw_w, cli_w, kw_w / cli_w
  printf "row:\tget_local_cells %d cells\t%.3f s\tsqlite3 -json %.3f s\t%.2f\t%.1f MB (sqlite3 %.1f MB)\n", n, kw_r, cli_r, kw_r / cli_r, km / 1024, cm / 1024
}'
