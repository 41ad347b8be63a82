#!/usr/bin/env bash
# Exports a board of N rows with 20 server columns and 3 local columns to CSV, once through the
# local tools' export (board fetched from a loopback backend, local cells from SQLite) and once
# with Python's csv module writing the same rows from the same board file and database. Prints
# time and peak memory of both and the ratios.
# Usage: bench/localtools.sh [N]   (default 100000; builds what it needs first)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
build=${BUILD_DIR:-build}
[[ -n ${BUILD_DIR:-} ]] || scripts/build localtools_export >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$n" "$work/board.json" <<'PY'
import json, sys
n, path = int(sys.argv[1]), sys.argv[2]
names = ["company_name", "inn", "site", "phone", "email", "telegram", "instagram", "vk",
         "revenue_year", "headcount", "okved", "fns_status", "price_min", "pricing", "city",
         "address", "director", "founded", "warmth", "note"]
# Short keys keep the board's JSON under the backend client's answer limit (64 MiB).
keys = ["company_name", "inn"] + [f"k{i:02d}" for i in range(2, 20)]
cols = [{"id": f"c{i}", "key": k, "label": names[i].replace("_", " ").title()} for i, k in enumerate(keys)]
rows = []
for i in range(n):
    inn = str(7700000000 + i)
    v = {"company_name": f"ООО \"Ромашка {i}\"", "inn": inn, "site": f"romashka{i}.ru",
         "phone": f"+7 495 {i:07d}", "email": f"info@romashka{i}.ru", "telegram": f"t.me/r{i}",
         "instagram": f"ig.com/r{i}", "vk": f"vk.com/r{i}",
         "revenue_year": i * 1000.5, "headcount": i % 300, "okved": "56.10", "fns_status": "Действует",
         "price_min": 350, "pricing": 12, "city": "Москва", "address": f"Ленина, {i}; 2",
         "director": "Иванов", "founded": 2001 + i % 20, "warmth": 0.75, "note": " пометка"}
    rows.append({"id": str(i), "cells": {k: {"value": v[n]} for k, n in zip(keys, names)}})
json.dump({"id": "bench", "name": "Bench", "columns": cols, "rows": rows}, open(path, "w"), ensure_ascii=False, separators=(",", ":"))
PY
"$build/bench/localtools_export" fill "$work/store.db" "$n"

kw=$("$build/bench/localtools_export" export "$work/board.json" "$work/store.db" "$work/kw.csv")

py=$(python3 - "$work/board.json" "$work/store.db" "$work/py.csv" <<'PY'
import csv, json, resource, sqlite3, sys, time
board_path, db_path, out = sys.argv[1:]
t0 = time.monotonic()
board = json.load(open(board_path))
db = sqlite3.connect(db_path)
local_cols = db.execute("SELECT key, label FROM local_columns WHERE dataset_id='bench' ORDER BY position, key").fetchall()
cells = {(r, c): json.loads(v) for r, c, v in db.execute("SELECT row_key, column_key, value_json FROM local_cells WHERE dataset_id='bench'")}
def text(v):
    if v is None: return ""
    if isinstance(v, bool): return "true" if v else "false"
    if isinstance(v, (int, float)): return repr(v) if isinstance(v, float) and v != int(v) else str(int(v))
    if isinstance(v, list): return ", ".join(t for t in map(text, v) if t)
    if isinstance(v, dict):
        if isinstance(v.get("people"), list): return "; ".join(t for t in map(text, v["people"]) if t)
        if isinstance(v.get("name"), str):
            c = text(v.get("emails")) or text(v.get("email"))
            return v["name"] + (": " + c if c else "")
        return "; ".join(t for t in (text(v[k]) for k in sorted(v) if k != "sources") if t)
    return str(v)
keys = [c["key"] for c in board["columns"]] + [k for k, _ in local_cols]
headers = [c["label"] or c["key"] for c in board["columns"]] + [l for _, l in local_cols]
with open(out, "w", newline="", encoding="utf-8-sig") as f:
    w = csv.writer(f, delimiter=";", lineterminator="\n")
    w.writerow(headers)
    nserver = len(board["columns"])
    for row in board["rows"]:
        rk = str(row["cells"].get("inn", {}).get("value") or "").strip() or row["id"]
        vals = [row["cells"].get(k, {}).get("value") for k in keys[:nserver]]
        vals += [cells.get((rk, k)) for k in keys[nserver:]]
        w.writerow([text(v) for v in vals])
t1 = time.monotonic()
print(f"seconds {t1 - t0:.3f} peak_kb {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}")
PY
)
echo "kelpwing: $kw"
echo "python:   $py"
awk -v a="$kw" -v b="$py" 'BEGIN {
  split(a, x, " "); split(b, y, " ")
  printf "%s rows, 23 columns: time kelpwing %.3f s, python csv %.3f s, ratio %.2f; peak memory kelpwing %d MB, python %d MB, ratio %.2f\n",
    x[2], x[6], y[2], x[6] / y[2], x[8] / 1024, y[4] / 1024, x[8] / y[4]
  printf "row:\texport %s rows to CSV\t%.3f s\tpython csv %.3f s\t%.2f\t%d MB (python %d MB)\n",
    x[2], x[6], y[2], x[6] / y[2], x[8] / 1024, y[4] / 1024
}'
# Python's csv does not quote a field that begins with a space; everything else must match.
if cmp -s <(sed 's/;" пометка";/; пометка;/' "$work/kw.csv") "$work/py.csv"; then
  echo "files identical apart from the leading-space quoting"
else
  echo "files differ:"; diff <(sed 's/;" пометка";/; пометка;/' "$work/kw.csv") "$work/py.csv" | head -5
fi
