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
  { echo "no control plane beside $program: build mavo-control-plane" >&2; exit 77; }
home=$(mktemp -d)
cleanup() { for _ in $(seq 50); do rm -rf "$home" 2>/dev/null && return 0; sleep 0.1; done; return 0; }
trap cleanup EXIT
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"
export MAVO_TEST_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export MAVO_TEST_TOKEN=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
export MAVO_TEST_PROGRAM=$program MAVO_TEST_OUT=$out


env -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME \
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home" NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  MAVO_DEV_CREDENTIAL_STORE=file MAVO_KEYCHAIN_SERVICE=mavo.test.instances MAVO_DESKTOP_SMOKE_TEST=1 \
  MAVO_DESKTOP_TEST_CONSENT=qusnkhcm-h5 MAVO_DESKTOP_TEST_CONTROL_TOKEN=$MAVO_TEST_TOKEN \
  MAVO_DESKTOP_TEST_CONTROL_PLANE_PORT=$MAVO_TEST_PORT MAVO_DESKTOP_DATA_DIR="$home/control-plane" \
  timeout 140 xvfb-run -a -s "-screen 0 1600x1000x24" bash "$(dirname "$0")/instance_steps.sh"
