#!/usr/bin/env bash
# Installs the two real ACP adapters of the agent table from npm into a temporary prefix with the
# program's own installer, prints what the registry says before and after, then opens a session
# with each (initialize, session/new; with no account on the machine session/new fails) and
# prints the answer and the wire trace. Needs the npm registry, so it is not part of scripts/test.
# Usage: interop/acp-adapters.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/build kw_acp_tool >/dev/null
tool=$build/src/agent/acp/kw_acp_tool
case $tool in /*) ;; *) tool=$PWD/$tool ;; esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export NPM_CONFIG_PREFIX=$tmp/prefix NPM_CONFIG_CACHE=$tmp/cache
export NPM_CONFIG_UPDATE_NOTIFIER=false NPM_CONFIG_FUND=false NPM_CONFIG_AUDIT=false
echo "== before (prefix $NPM_CONFIG_PREFIX)"
"$tool" status
for kind in claude codex; do
  echo "== install $kind"
  "$tool" install "$kind" | tail -n 3
done
echo "== after"
"$tool" status
# A home of its own: no account of the user's leaks in, none is needed.
mkdir -p "$tmp/home"
for kind in claude codex; do
  echo "== open $kind"
  (cd "$tmp/home" && HOME=$tmp/home PATH=$NPM_CONFIG_PREFIX/bin:$PATH ACP_DEBUG=1 \
    "$tool" open "$kind") || true
done
echo "== trace"
cut -c1-400 "$tmp/home/acp-debug.jsonl"
