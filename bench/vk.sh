#!/usr/bin/env bash
# Peak memory of the VK member search for 100 000 and 1 000 000 members: SearchPeople (page by
# page) beside the reference that keeps the whole member list with a name set per member, each
# in its own process. Prints both peaks and the ratio.
# Usage: bench/vk.sh [BUILD_DIR]   (default build; builds what it needs first)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
if [[ $dir == build ]]; then scripts/build vk_memory >/dev/null; else ninja -C "$dir" vk_memory >/dev/null; fi
peak() { "$dir/bench/vk_memory" "$1" "$2" | sed -E 's/.*peak ([0-9]+) KiB/\1/'; }
for n in 100000 1000000; do
  paged=$(peak paged "$n")
  whole=$(peak whole "$n")
  awk -v n="$n" -v p="$paged" -v w="$whole" 'BEGIN {
    printf "%8d members: page by page %7.1f MiB, whole list (reference) %7.1f MiB, ratio %.2f\n",
      n, p / 1024, w / 1024, p / w
    printf "row:\tVK member search, %d members (peak memory)\t%.1f MiB\twhole list %.1f MiB\t%.2f\t%.1f MiB\n",
      n, p / 1024, w / 1024, p / w, p / 1024 }'
done
