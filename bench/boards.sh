#!/usr/bin/env bash
# From start to the boards screen in the real window on the stand-in server: the time until the
# login screen is painted, the sign-in (Enter on its first button; the default browser is a
# script that follows the sign-in address with curl) until the boards screen is painted (one
# pixel sampled with ImageMagick until it shows the boards background), then the idle memory of
# the program and its WebKit processes with the boards screen shown (RSS and PSS from /proc).
# Usage: bench/boards.sh [path to kelpwing]   (runs itself under xvfb-run when DISPLAY is unset)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/kelpwing}
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$bin"
fi
im_convert=$(command -v convert-im6.q16 || command -v convert)
home=$(mktemp -d)
pid=
trap 'kill "$pid" "$dev" 2>/dev/null || true; rm -rf "$home"' EXIT

node "$root/devserver/start.mjs" --port 0 >"$home/devserver.log" &
dev=$!
until grep -q listening "$home/devserver.log"; do sleep 0.1; done
api=$(grep -o 'http://[0-9.:]*' "$home/devserver.log")

mkdir -p "$home/.local/share/applications" "$home/.config"
printf '#!/bin/sh\nexec curl -s -L -o /dev/null "$1"\n' >"$home/browser.sh"
chmod +x "$home/browser.sh"
printf '[Desktop Entry]\nType=Application\nName=Bench browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;\n' \
  "$home/browser.sh" >"$home/.local/share/applications/kw-bench-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=kw-bench-browser.desktop\n' >"$home/.config/mimeapps.list"

ms() { date +%s%3N; }
# The colour of one pixel low in the middle of the window: the login screen's brand colour, or the
# boards screen's light background.
pixel() { import -window "$wid" ppm:- 2>/dev/null | "$im_convert" ppm:- -depth 8 -gravity center -crop 1x1+0+200 -format '%[hex:p{0,0}]' info: 2>/dev/null || true; }
await() {
  local want=$1
  local got
  until got=$(pixel); [[ $got == "$want"* ]]; do
    if (($(ms) - t0 > 60000)); then echo "no $want within 60 s (last $got)" >&2; exit 1; fi
  done
}

t0=$(ms)
HOME=$home KELPWING_API_URL=$api "$bin" 2>"$home/stderr" &
pid=$!
wid=$(timeout 60 xdotool search --sync --onlyvisible --pid "$pid" --name '^Kelpwing$' | head -1)
await 0E4D45
t_login=$(ms)
xdotool key Tab Return
t_click=$(ms)
# The boards screen's background, as the UI's design tokens give it.
boards_bg=$(sed -n 's/^ *--kw-bg: #\([0-9a-fA-F]\{6\}\);.*/\1/p' "$root/frontend/src/ui/tokens.css" | head -1 | tr a-f A-F)
await "${boards_bg:-F4F7F6}"
t_boards=$(ms)

sleep 5  # idle
tree() { echo "$1"; for c in $(pgrep -P "$1"); do tree "$c"; done; }
total_rss=0
total_pss=0
for p in $(tree "$pid"); do
  [[ -r /proc/$p/status ]] || continue
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/$p/status)
  pss=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0)
  total_rss=$((total_rss + ${rss:-0}))
  total_pss=$((total_pss + ${pss:-0}))
done
# Where it goes, per process: PSS by kind of mapping, and the private part (what this window alone
# costs: PSS also counts a share of library pages that other programs on the machine map too, so
# it moves with what else runs).
printf '%-8s %-16s %9s %9s %9s %9s %9s\n' pid process pss anon files shared private
total_private=0
for p in $(tree "$pid"); do
  [[ -r /proc/$p/smaps ]] || continue
  line=$(awk '
    /^[0-9a-f]+-[0-9a-f]+ / { m = $6; kind = "anon"
      if (m ~ /^\/dev\/shm|^\/memfd:|SYSV|^\/dev\/dri/) kind = "shared"
      else if (m ~ /^\//) kind = "files"
      next }
    /^Pss:/ { k[kind] += $2; pss += $2 }
    /^Private_(Clean|Dirty):/ { priv += $2 }
    END { printf "%d %d %d %d %d", pss, k["anon"], k["files"], k["shared"], priv }' "/proc/$p/smaps")
  read -r ppss panon pfiles pshared ppriv <<<"$line"
  printf '%-8s %-16s %9d %9d %9d %9d %9d\n' "$p" "$(cat /proc/$p/comm)" "$ppss" "$panon" "$pfiles" "$pshared" "$ppriv"
  total_private=$((total_private + ppriv))
done
echo "login screen painted after $((t_login - t0)) ms; boards painted $((t_boards - t_click)) ms after the click" \
  "($((t_boards - t0)) ms from start); idle with the boards: RSS $total_rss KiB, PSS $total_pss KiB," \
  "private $total_private KiB;" \
  "load average $(cut -d' ' -f1 /proc/loadavg)"
