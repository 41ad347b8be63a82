#!/usr/bin/env bash
# The updater's download and verification of an MB MiB release archive (incompressible) from a
# loopback server (python's http.server), from the manifest's request to the verified digest,
# beside `curl` (manifest, signature, archive) + `sha256sum -c` + `openssl pkeyutl -verify` on the
# same files: time and peak memory (aim: within 1.2x in time; memory not growing with the
# archive). Medians of ROUNDS rounds. Usage: [ROUNDS=5] bench/update.sh [MB] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-100}
dir=${2:-build}
rounds=${ROUNDS:-5}
if [[ $dir == build ]]; then scripts/build update_bench >/dev/null; else ninja -C "$dir" update_bench >/dev/null; fi
bench=$PWD/$dir/bench/update_bench
work=$(mktemp -d "$PWD/$dir/update-bench.XXXX")
server=
cleanup() { [[ -n $server ]] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

rel=$work/rel
mkdir -p "$rel"
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/key.pub.pem"
head -c $((mb << 20)) /dev/urandom > "$rel/kelpwing-0.2.0-linux-amd64.tar.gz"
size=$(stat -c %s "$rel/kelpwing-0.2.0-linux-amd64.tar.gz")
sha=$(sha256sum "$rel/kelpwing-0.2.0-linux-amd64.tar.gz" | cut -d' ' -f1)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
printf '{"version":"0.2.0","notes":"","platforms":{"linux-amd64":{"url":"%s","size":%s,"sha256":"%s"}}}' \
  "$base/kelpwing-0.2.0-linux-amd64.tar.gz" "$size" "$sha" > "$rel/update.json"
openssl pkeyutl -sign -rawin -inkey "$work/key.pem" -in "$rel/update.json" -out "$rel/update.json.sig"
echo "$sha  kelpwing-0.2.0-linux-amd64.tar.gz" > "$work/SHA256SUMS"
python3 -m http.server --bind 127.0.0.1 --directory "$rel" "$port" >/dev/null 2>&1 &
server=$!
until curl -s -o /dev/null "$base/update.json"; do sleep 0.05; done
ours=$("$bench" "$base/update.json" "$work/key.pub.pem" "$work" "$rounds")
python3 - "$rounds" "$size" "$base" "$work" "$ours" <<'PY'
import os, shutil, statistics, subprocess, sys, time
rounds, size, base, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
lines = sys.argv[5].split("\n")
ours = [float(x) for x in lines if not x.startswith("peak")]
ours_peak = int(lines[-1].split()[1])
ref, ref_peak = [], 0
dl = os.path.join(work, "dl")
for _ in range(rounds):
    shutil.rmtree(dl, ignore_errors=True)
    os.makedirs(dl)
    script = (f"cd {dl} && curl -sf -o update.json {base}/update.json && "
              f"curl -sf -o update.json.sig {base}/update.json.sig && "
              f"openssl pkeyutl -verify -rawin -pubin -inkey {work}/key.pub.pem -in update.json "
              f"-sigfile update.json.sig >/dev/null && "
              f"curl -sf -o kelpwing-0.2.0-linux-amd64.tar.gz {base}/kelpwing-0.2.0-linux-amd64.tar.gz && "
              f"sha256sum -c --quiet {work}/SHA256SUMS")
    t = time.perf_counter()
    p = subprocess.Popen(["sh", "-c", script])
    _, status, ru = os.wait4(p.pid, 0)
    ref.append(time.perf_counter() - t)
    if status != 0:
        sys.exit("reference failed")
    ref_peak = max(ref_peak, ru.ru_maxrss)
o, r = statistics.median(ours), statistics.median(ref)
mib = size / (1 << 20)
print(f"download and verification of a {mib:.0f} MiB archive: {o:.3f} s (peak {ours_peak / 1024:.1f} MiB)   "
      f"curl+sha256sum+openssl: {r:.3f} s (largest step's peak {ref_peak / 1024:.1f} MiB)   ratio {o / r:.2f} (aim <= 1.2)")
print(f"row:\tupdate download+verify, {mib:.0f} MiB from loopback\t{o:.3f} s\tcurl+sha256sum+openssl {r:.3f} s\t{o / r:.2f}\t{ours_peak / 1024:.1f} MiB")
PY
