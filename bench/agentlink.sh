#!/usr/bin/env bash
# The agent link measured beside shell references, in one run:
#  1. Statuses of Claude Code and Codex (the real npm programs, both servers registered in a
#     home folder of the run's own) beside the four `mcp get` calls one after another; the aim is
#     at most the slowest single call plus 10 %.
#  2. An install of a MB MiB grelkin archive (incompressible, gzip tar) from a loopback server
#     beside `curl` (archive and SHA256SUMS) + `sha256sum -c` + `tar -xzf`: time and peak memory
#     (aim: within 1.2x in time, peak memory under twice the archive).
# Medians of ROUNDS rounds each. Usage: [ROUNDS=7] bench/agentlink.sh [MB] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-50}
dir=${2:-build}
rounds=${ROUNDS:-7}
if [[ $dir == build ]]; then scripts/build agentlink_bench >/dev/null; else ninja -C "$dir" agentlink_bench >/dev/null; fi
bench=$PWD/$dir/bench/agentlink_bench
peers=$PWD/$dir/agent-peers
if [[ ! -x $peers/node_modules/.bin/claude || ! -x $peers/node_modules/.bin/codex ]]; then
  npm install --prefix "$peers" --no-audit --no-fund --loglevel=error @anthropic-ai/claude-code @openai/codex >/dev/null
fi
work=$(mktemp -d "$PWD/$dir/agentlink-bench.XXXX")
server=
cleanup() { [[ -n $server ]] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# ---- 1. statuses ----
export HOME=$work/home PATH=$peers/node_modules/.bin:/usr/bin:/bin
exe=$HOME/.kelpwing/grelkin/grelkin
mkdir -p "$(dirname "$exe")"
install -m 0755 devserver/releases/grelkin/grelkin.mjs "$exe"
url=http://127.0.0.1:9/mcp
claude mcp add --scope user --transport http kelpwing "$url" >/dev/null
claude mcp add --scope user grelkin -- "$exe" mcp >/dev/null
codex mcp add kelpwing --url "$url" >/dev/null 2>&1
codex mcp add grelkin -- "$exe" mcp >/dev/null
ours=$("$bench" statuses "$rounds")
python3 - "$rounds" "$ours" <<'PY'
import statistics, subprocess, sys, time
rounds = int(sys.argv[1])
ours = [float(x) for x in sys.argv[2].split()]
calls = [[a, "mcp", "get", n] for a in ("claude", "codex") for n in ("kelpwing", "grelkin")]
single = {" ".join(c): [] for c in calls}
seq = []
for _ in range(rounds):
    t_all = time.perf_counter()
    for c in calls:
        t = time.perf_counter()
        subprocess.run(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        single[" ".join(c)].append((time.perf_counter() - t) * 1000)
    seq.append((time.perf_counter() - t_all) * 1000)
med = {k: statistics.median(v) for k, v in single.items()}
slowest = max(med.values())
o, s = statistics.median(ours), statistics.median(seq)
for k, v in med.items():
    print(f"  {k:28s} {v:7.1f} ms")
print(f"Statuses: {o:.1f} ms   four mcp get in a row: {s:.1f} ms   slowest single: {slowest:.1f} ms   "
      f"ours/slowest: {o / slowest:.2f} (aim <= 1.10)   ours/sequential: {o / s:.2f}")
print(f"row:\tStatuses, both agents (4 mcp get)\t{o:.0f} ms\tslowest single mcp get {slowest:.0f} ms (in a row {s:.0f} ms)\t{o / slowest:.2f}\t-")
PY

# ---- 2. install ----
rel=$work/rel
mkdir -p "$rel" "$work/src/grelkin"
head -c $((mb << 20)) /dev/urandom > "$work/src/grelkin/grelkin"
chmod 0755 "$work/src/grelkin/grelkin"
tar -C "$work/src" -czf "$rel/grelkin-linux-amd64.tar.gz" grelkin
(cd "$rel" && sha256sum grelkin-linux-amd64.tar.gz > SHA256SUMS)
pin=$(sha256sum "$rel/SHA256SUMS" | cut -d' ' -f1)
size=$(stat -c %s "$rel/grelkin-linux-amd64.tar.gz")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$rel" "$port" >/dev/null 2>&1 &
server=$!
base=http://127.0.0.1:$port
until curl -s -o /dev/null "$base/SHA256SUMS"; do sleep 0.05; done
ours=$("$bench" install "$base/" "$pin" "$work/inst" "$rounds")
python3 - "$rounds" "$size" "$base" "$work" "$ours" <<'PY'
import os, resource, shutil, statistics, subprocess, sys, time
rounds, size, base, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
lines = sys.argv[5].split("\n")
ours = [float(x) for x in lines if not x.startswith("peak")]
ours_peak = int(lines[-1].split()[1])
ref, ref_peak = [], 0
dl = os.path.join(work, "dl")
for _ in range(rounds):
    shutil.rmtree(dl, ignore_errors=True)
    os.makedirs(os.path.join(dl, "out"))
    script = (f"cd {dl} && curl -sf -o grelkin-linux-amd64.tar.gz {base}/grelkin-linux-amd64.tar.gz && "
              f"curl -sf -o SHA256SUMS {base}/SHA256SUMS && sha256sum -c --quiet SHA256SUMS && "
              f"tar -xzf grelkin-linux-amd64.tar.gz -C out && install -m 0755 out/grelkin/grelkin grelkin")
    t = time.perf_counter()
    p = subprocess.Popen(["sh", "-c", script])
    _, status, ru = os.wait4(p.pid, 0)
    ref.append(time.perf_counter() - t)
    if status != 0:
        sys.exit("reference install failed")
    ref_peak = max(ref_peak, ru.ru_maxrss)
o, r = statistics.median(ours), statistics.median(ref)
mib = size / (1 << 20)
print(f"install of a {mib:.1f} MiB archive: {o:.3f} s (peak {ours_peak / 1024:.1f} MiB)   "
      f"curl+sha256sum+tar: {r:.3f} s (peak {ref_peak / 1024:.1f} MiB)   ratio {o / r:.2f} (aim <= 1.2)   "
      f"peak / archive {ours_peak * 1024 / size:.2f} (aim < 2)")
print(f"row:\tgrelkin install, {mib:.0f} MiB archive from loopback\t{o:.3f} s\tcurl+sha256sum+tar {r:.3f} s\t{o / r:.2f}\t{ours_peak / 1024:.1f} MiB")
PY
