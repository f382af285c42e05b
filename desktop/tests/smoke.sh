#!/usr/bin/env bash
# Runs the real mavo-desktop under a virtual display: the embedded interface loads, the page calls commands
# through the bridge and receives an event, and a screenshot lands in the output directory.
set -euo pipefail
program=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is missing" >&2
  exit 1
fi
home=$(mktemp -d)
# The web view's helper processes may still be writing caches for a moment after the program ends.
cleanup() { for _ in $(seq 50); do rm -rf "$home" 2>/dev/null && return 0; sleep 0.1; done; return 0; }
trap cleanup EXIT
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"

status=0
env -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME -u MAVO_DESKTOP_TEST_CONSENT -u MAVO_DESKTOP_TEST_CONTROL_TOKEN \
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home" NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  MAVO_DEV_CREDENTIAL_STORE=file MAVO_KEYCHAIN_SERVICE=mavo.test.smoke MAVO_DESKTOP_SMOKE_TEST=1 \
  MAVO_DESKTOP_SMOKE_REPORT="$out" MAVO_DESKTOP_DATA_DIR="$home/control-plane" \
  timeout 100 xvfb-run -a -s "-screen 0 1600x1000x24" "$program" >"$out/stdout.log" 2>"$out/stderr.log" || status=$?
if [ "$status" -ne 0 ] || [ ! -s "$out/report.json" ]; then
  echo "mavo-desktop exited with $status" >&2
  cat "$out/stderr.log" >&2
  exit 1
fi
report=$(cat "$out/report.json")
echo "$report"
fail=0
grep -q '"rootChildren":0' <<<"$report" && { echo "the interface did not render" >&2; fail=1; }
for want in '"hasBridge":true' '"secretExists":false' '"stored":null' '"storedExists":true' \
  '"unknown":"command no_such_command not found"' \
  '"badArgs":"invalid args `reference` for command `secret_exists`: missing required key reference"' \
  '"refusedUrl":"only https and forwarded-port URLs can be opened externally"' \
  '"title":"Mavo"' '"cspBlocksEval":true' '"callback":{"code":"smoke-code","error":null}'; do
  if ! grep -qF -- "$want" <<<"$report"; then
    echo "missing from the report: $want" >&2
    fail=1
  fi
done
[ "$(cat "$home/.config/mavo/secrets/smoke")" = " v" ] || { echo "stored secret differs" >&2; fail=1; }
[ -s "$out/screenshot.png" ] || { echo "no screenshot" >&2; fail=1; }
echo "screenshot: $out/screenshot.png"
exit $fail
