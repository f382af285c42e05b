#!/usr/bin/env bash
# Runs the window driver under a virtual display with a throwaway home, the file secret store and the
# test hook's consent, so the start-up step tries (and fails, slowly) to bring a control plane up.
set -euo pipefail
driver=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing" >&2; exit 1; }
home=$(mktemp -d)
# The web view's helper processes may still be writing caches for a moment after the program ends.
cleanup() { for _ in $(seq 50); do rm -rf "$home" 2>/dev/null && return 0; sleep 0.1; done; return 0; }
trap cleanup EXIT
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

status=0
env -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME \
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home" NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  MAVO_DEV_CREDENTIAL_STORE=file MAVO_KEYCHAIN_SERVICE=mavo.test.window MAVO_DESKTOP_SMOKE_TEST=1 \
  MAVO_DESKTOP_TEST_CONSENT=qusnkhcm-h5 MAVO_DESKTOP_TEST_CONTROL_TOKEN=0123456789abcdef0123456789abcdef \
  MAVO_DESKTOP_DATA_DIR="$home/control-plane" \
  timeout 120 xvfb-run -a -s "-screen 0 1600x1000x24" "$driver" "$out" "$port" \
  >"$out/stdout.log" 2>"$out/stderr.log" || status=$?
cat "$out/report.json" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "the window driver exited with $status" >&2
  cat "$out/stderr.log" >&2
  exit 1
fi
[ "$(cat "$home/.config/mavo/secrets/smoke")" = " v" ] || { echo "stored secret differs" >&2; exit 1; }
grep -q "^mavo desktop startup: The bundled local control plane did not become ready$" "$out/stderr.log" ||
  { echo "the failed bring-up was not reported" >&2; cat "$out/stderr.log" >&2; exit 1; }
echo "screenshots: $out/during-bring-up.png $out/interface-during-bring-up.png $out/screenshot.png"
