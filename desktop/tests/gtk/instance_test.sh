#!/usr/bin/env bash
# The real program as processes under one virtual display: a second launch raises the first and leaves,
# a desktop killed with SIGKILL takes its control plane with it within 2 s, and the next launch starts
# cleanly and stops its control plane when asked to end. A screenshot of the first window is saved.
set -euo pipefail
program=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing" >&2; exit 1; }
[ -x "$(dirname "$program")/binaries/mavo-control-plane" ] ||
  { echo "no control plane beside $program: build mavo-control-plane" >&2; exit 1; }
home=$(mktemp -d)
cleanup() { for _ in $(seq 50); do rm -rf "$home" 2>/dev/null && return 0; sleep 0.1; done; return 0; }
trap cleanup EXIT
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"
export MAVO_TEST_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export MAVO_TEST_TOKEN=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
export MAVO_TEST_PROGRAM=$program MAVO_TEST_OUT=$out

inner() {
  set -euo pipefail
  accepts() {
    python3 - "$MAVO_TEST_PORT" "$MAVO_TEST_TOKEN" <<'PY'
import sys, urllib.request
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/v1/diagnostics",
                             headers={"Authorization": "Bearer " + sys.argv[2]})
try:
    sys.exit(0 if urllib.request.urlopen(req, timeout=1).status == 200 else 1)
except Exception:
    sys.exit(1)
PY
  }
  wait_until() {  # tenths of a second, command...
    local limit=$1; shift
    for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
    return 1
  }
  gone() {  # gone, or a zombie waiting for whoever inherited it
    [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]
  }
  not() { ! "$@"; }
  control_plane_of() {
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
      case "$(cat /proc/"$child"/comm 2>/dev/null)" in mavo-control-pl*) echo "$child" ;; esac
    done
  }
  o=$MAVO_TEST_OUT

  "$MAVO_TEST_PROGRAM" >"$o/first.out" 2>"$o/first.err" &
  first=$!
  wait_until 300 accepts || { echo "the first instance did not bring its control plane up" >&2; exit 1; }
  sleep 2  # let the interface render
  import -window root "$o/first-window.png" || echo "no screenshot (imagemagick missing?)" >&2

  start=$(date +%s%N)
  timeout 20 "$MAVO_TEST_PROGRAM" >"$o/second.out" 2>"$o/second.err" ||
    { echo "the second launch failed: $(cat "$o/second.err")" >&2; exit 1; }
  echo "second launch returned after $((($(date +%s%N) - start) / 1000000)) ms"
  kill -0 "$first" || { echo "the first instance died when a second was launched" >&2; exit 1; }

  cp=$(control_plane_of "$first")
  [ -n "$cp" ] || { echo "no control plane child of the first instance" >&2; exit 1; }
  kill -KILL "$first"
  wait "$first" 2>/dev/null || true
  killed=$(date +%s%N)
  wait_until 20 gone "$cp" || { echo "the control plane $cp outlived its killed desktop by 2 s" >&2; exit 1; }
  echo "control plane gone $((($(date +%s%N) - killed) / 1000000)) ms after its desktop was killed"

  "$MAVO_TEST_PROGRAM" >"$o/third.out" 2>"$o/third.err" &
  third=$!
  wait_until 300 accepts || { echo "a launch after the kill did not come up: $(cat "$o/third.err")" >&2; exit 1; }
  cp=$(control_plane_of "$third")
  kill -TERM "$third"
  wait "$third" || { echo "the third instance did not end cleanly on SIGTERM" >&2; exit 1; }
  wait_until 20 gone "$cp" || { echo "the control plane outlived a clean exit" >&2; exit 1; }
  wait_until 20 not accepts || { echo "something still answers on the control plane port" >&2; exit 1; }
  echo "ok"
}
export -f inner

env -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME \
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home" NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  MAVO_DEV_CREDENTIAL_STORE=file MAVO_KEYCHAIN_SERVICE=mavo.test.instances MAVO_DESKTOP_SMOKE_TEST=1 \
  MAVO_DESKTOP_TEST_CONSENT=qusnkhcm-h5 MAVO_DESKTOP_TEST_CONTROL_TOKEN=$MAVO_TEST_TOKEN \
  MAVO_DESKTOP_TEST_CONTROL_PLANE_PORT=$MAVO_TEST_PORT MAVO_DESKTOP_DATA_DIR="$home/control-plane" \
  timeout 140 xvfb-run -a -s "-screen 0 1600x1000x24" bash -c inner
