#!/usr/bin/env bash
# Start of the headless chat command to the agent's first answer chunk, with the scripted ACP
# agent (interop/acp_agent.mjs) as the adapter and the stand-in server as the backend: the chat
# opens the local store, starts its MCP host, starts the agent, opens its ACP session, loads the
# history and runs the request's first turn ("text 1"). The reference is the official ACP SDK's
# client (interop/acp_client.mjs) driving the same agent with no MCP servers, history or board:
# process start to the answer of the same prompt. Both run R times in turn; the script prints
# the medians and the ratio (ours / reference).
# Usage: bench/chat.sh [R]   (default 15; builds what it needs first)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-15}
build=${BUILD_DIR:-build}
[[ -n ${BUILD_DIR:-} ]] || scripts/build kelpwing >/dev/null
work=$(mktemp -d)
srv_pid=
cleanup() {
  [[ -n $srv_pid ]] && kill "$srv_pid" 2>/dev/null && wait "$srv_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/home"
for name in claude-agent-acp codex-acp; do
  printf '#!/bin/sh\nexec node %s/interop/acp_agent.mjs "$@"\n' "$PWD" >"$work/bin/$name"
  chmod +x "$work/bin/$name"
done
node devserver/start.mjs --port 0 >"$work/srv.log" 2>&1 &
srv_pid=$!
for _ in $(seq 600); do grep -q 'http://' "$work/srv.log" && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.:]*' "$work/srv.log" | head -1)

python3 - "$runs" "$work" "$build/kelpwing" "$url" <<'PY'
import json, os, statistics, subprocess, sys, time, urllib.request
runs, work, kw, url = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
env = dict(os.environ, HOME=os.path.join(work, "home"),
           PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"])

def new_chat():
    req = urllib.request.Request(url + "/chats", data=b"{}", method="POST", headers={
        "Authorization": "Bearer dev-token", "Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(req))["id"]

def ours():
    arg = json.dumps({"command": "chat", "thread_id": new_chat(), "auth_token": "dev-token",
                      "base_url": url, "message": "text 1"})
    t0 = time.perf_counter()
    p = subprocess.Popen([kw, arg], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    took = None
    for line in p.stdout:
        if took is None and line.startswith(b'{"token"'):
            took = time.perf_counter() - t0
            p.stdin.close()
    if p.wait() != 0 or took is None:
        sys.exit("chat run failed")
    return took

def reference():
    t0 = time.perf_counter()
    out = subprocess.run(["node", "interop/acp_client.mjs", "text 1"], env=env, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    took = time.perf_counter() - t0
    if json.loads(out)["chunks"] != 1:
        sys.exit("reference run failed")
    return took

ours(); reference()  # warm the file cache
a, b = [], []
for _ in range(runs):
    a.append(ours())
    b.append(reference())
ma, mb = statistics.median(a), statistics.median(b)
print(f"chat start to first answer chunk, {runs} runs each: median kelpwing chat {ma * 1000:.0f} ms, "
      f"official ACP SDK client {mb * 1000:.0f} ms, ratio {ma / mb:.2f}")
print(f"row:\tchat command start to the agent's first answer chunk\t{ma * 1000:.0f} ms\t"
      f"ACP SDK client {mb * 1000:.0f} ms\t{ma / mb:.2f}\t-")
PY
