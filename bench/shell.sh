#!/usr/bin/env bash
# The desktop window's start and idle cost, measured from outside with public tools: the time
# from process start to the window being mapped (xdotool) and to the first paint of the start
# screen (ImageMagick's import, polled until the window shows more than a blank page), then the
# idle memory (RSS and PSS from /proc) of the program and of its WebKit helper processes.
# Usage: bench/shell.sh [path to kelpwing]   (runs itself under xvfb-run when DISPLAY is unset)
set -euo pipefail
bin=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/kelpwing}
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$bin"
fi
im_convert=$(command -v convert-im6.q16 || command -v convert)
home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT

ms() { date +%s%3N; }
t0=$(ms)
HOME=$home "$bin" 2>"$home/stderr" &
pid=$!
wid=$(timeout 60 xdotool search --sync --onlyvisible --pid "$pid" --name '^Kelpwing$' | head -1)
t_map=$(ms)
colours=0
t_blank=$t_map
while ((colours <= 20)); do
  t_sample=$(ms)
  colours=$(import -window "$wid" ppm:- 2>/dev/null | "$im_convert" ppm:- -format %k info: 2>/dev/null || echo 0)
  if (($(ms) - t0 > 60000)); then echo "no paint within 60 s" >&2; exit 1; fi
  ((colours <= 20)) && t_blank=$t_sample
done
t_paint=$(ms)

sleep 5  # idle
tree() { echo "$1"; for c in $(pgrep -P "$1"); do tree "$c"; done; }
total_rss=0
total_pss=0
printf '%-8s %-24s %10s %10s\n' pid process rss_kib pss_kib
for p in $(tree "$pid"); do
  [[ -r /proc/$p/status ]] || continue
  name=$(cat /proc/$p/comm)
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/$p/status)
  pss=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0)
  printf '%-8s %-24s %10s %10s\n' "$p" "$name" "${rss:-0}" "${pss:-0}"
  total_rss=$((total_rss + ${rss:-0}))
  total_pss=$((total_pss + ${pss:-0}))
done
printf '%-33s %10s %10s\n' total "$total_rss" "$total_pss"
# The paint happened between the last blank sample's start and the end of the first painted one.
echo "window mapped after $((t_map - t0)) ms;" \
  "start screen painted between $((t_blank - t0)) and $((t_paint - t0)) ms;" \
  "load average $(cut -d' ' -f1 /proc/loadavg)"
