#!/usr/bin/env bash
# The installable program, end to end, on a private X server (CTest runs this under xvfb-run):
#   package  the Debian package lists its files and dependencies; unpacked with dpkg-deb -x, the
#            program there answers --version and a headless command and opens its window;
#   update   an installed 0.1.4 (the release archive in a fresh installation folder) is offered
#            0.1.5 by the stand-in server; the page shows the offer and the download's progress
#            (screenshots kept in ARTIFACTS), Install and then Restart are pressed, and the
#            program that comes back in the same process is 0.1.5 and confirms its start.
# Version 0.1.5 is this build's package with its version text rewritten (scripts/package
# --retag): the same sources, no second build.
# Usage: package_test.sh package|update BUILD_DIR SOURCE_DIR ARTIFACTS
set -euo pipefail
mode=$1 build=$2 src=$3 artifacts=$4
mkdir -p "$artifacts"
work=$(mktemp -d /tmp/kw-package-test-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -d $work/inst ]] && ls -la "$work/inst" "$work/inst/versions" "$work/inst/downloads" >&2 2>/dev/null
  for f in "$work"/*.log; do [[ -f $f ]] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  exit 1
}
now_ms() { date +%s%3N; }
# Waits up to $1 seconds for the command to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$(($(date +%s) + limit))
  until "$@"; do
    (($(date +%s) < end)) || return 1
    sleep 0.2
  done
}
window_up() { xdotool search --onlyvisible --name '^Kelpwing$' >/dev/null 2>&1; }
shot() { import -window root "$artifacts/$1.png"; }
current_is() { [[ $(readlink "$inst/current") == "versions/$1" ]]; }
runs_as() { [[ $(readlink -f "/proc/$pid/exe") == "$inst/versions/$1/kelpwing" ]]; }
painted_twice() { (($(grep -c 'kelpwing start: painted' "$work/app.log") >= 2)); }

export HOME=$work/home NO_AT_BRIDGE=1 KELPWING_START_TRACE=1
mkdir -p "$HOME"
"$src/scripts/package" "$work/a" --build-dir "$build" >/dev/null || fail "packaging 0.1.4"

if [[ $mode == package ]]; then
  deb=$work/a/kelpwing_0.1.4_amd64.deb
  info=$(dpkg-deb --info "$deb")
  for want in "Package: kelpwing" "Version: 0.1.4" "libwebkit2gtk-4.1-0" "libgtk-3-0" "libcurl4"; do
    grep -q "$want" <<<"$info" || fail "dpkg-deb --info lacks $want"
  done
  contents=$(dpkg-deb --contents "$deb")
  for want in ./opt/kelpwing/versions/0.1.4/kelpwing ./opt/kelpwing/versions/0.1.4/kelpwing-window.so \
    ./opt/kelpwing/versions/0.1.4/kelpwing-loopback.so "./opt/kelpwing/current -> versions/0.1.4" \
    "./usr/bin/kelpwing -> /opt/kelpwing/current/kelpwing" ./usr/share/applications/kelpwing.desktop \
    ./usr/share/icons/hicolor/256x256/apps/kelpwing.png; do
    grep -qF "$want" <<<"$contents" || fail "dpkg-deb --contents lacks $want"
  done
  dpkg-deb -x "$deb" "$work/root"
  prog=$work/root/opt/kelpwing/current/kelpwing
  [[ $("$prog" --version) == 0.1.4 ]] || fail "--version"
  set +e
  out=$("$prog" '{"command":"no_such"}')
  rc=$?
  set -e
  [[ $rc == 1 && $out == *'Неизвестная команда \"no_such\".'* ]] || fail "headless answer: $rc $out"
  # The window, from the unpacked folder: its modules are found beside the program.
  "$prog" 2>"$work/window.log" &
  pids+=($!)
  wait_for 60 grep -q "kelpwing start: painted" "$work/window.log" || fail "no window painted"
  window_up || fail "no window titled Kelpwing"
  grep -q "не удалось запустить" "$work/window.log" && fail "start failure"
  echo "package: ok"
  exit 0
fi

# ---- update ----
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$src/scripts/package" "$work/b" --build-dir "$build" --retag 0.1.5 --notes "Версия 0.1.5" \
  --base-url "http://127.0.0.1:$port/kelpwing/" >/dev/null || fail "packaging 0.1.5"
KELPWING_UPDATE_DIR=$work/b KELPWING_UPDATE_RATE=800000 \
  node "$src/devserver/start.mjs" --port "$port" >"$work/devserver.log" 2>&1 &
pids+=($!)
wait_for 30 grep -q "listening" "$work/devserver.log" || fail "devserver did not start"

inst=$work/inst
mkdir -p "$inst/versions/0.1.4"
tar -xzf "$work/a/kelpwing-0.1.4-linux-amd64.tar.gz" -C "$inst/versions/0.1.4"
ln -s versions/0.1.4 "$inst/current"

KELPWING_UPDATE_URL="http://127.0.0.1:$port/kelpwing/update.json" \
  KELPWING_API_URL="http://127.0.0.1:$port" "$inst/current/kelpwing" 2>"$work/app.log" &
pid=$!
pids+=($pid)
wait_for 60 grep -q "kelpwing start: painted" "$work/app.log" || fail "0.1.4 did not paint"
runs_as 0.1.4 || fail "not 0.1.4"

# The first check comes 15 seconds after the start; the offer then shows in the page's notice,
# the first thing the keyboard reaches.
sleep 17
shot update-offer
xdotool key Tab Return
wait_for 20 test -e "$inst/downloads/kelpwing-0.1.5.part" || fail "no download started"
sleep 1.5
shot update-progress
wait_for 60 current_is 0.1.5 || fail "0.1.5 not switched to"
[[ -f $inst/pending ]] || fail "no pending record"
sleep 1
click=$(now_ms)
xdotool key Tab Return
# The same process comes back as 0.1.5 (the restart replaces the program).
wait_for 30 runs_as 0.1.5 || fail "no restart"
wait_for 60 painted_twice || fail "0.1.5 did not paint"
painted=$(grep 'kelpwing start: painted' "$work/app.log" | tail -1 | awk '{print $4}')
echo "restart click to the new version's first paint: $((${painted%.*} - click)) ms"
[[ $("$inst/current/kelpwing" --version) == 0.1.5 ]] || fail "current is not 0.1.5"
wait_for 10 test ! -e "$inst/pending" || fail "the new start was not confirmed"
[[ ! -e $inst/versions/0.1.4 ]] || fail "the old version stayed after the confirmed start"
grep -q "обновление:" "$work/app.log" && fail "an update failure was logged"
shot update-restarted
echo "update: ok"
