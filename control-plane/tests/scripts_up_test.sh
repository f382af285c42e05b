#!/usr/bin/env bash
# scripts/up with programs already built: the control token shows in no command line while it runs, the link
# is printed last (and printed again by scripts/link), no desktop shell is started beside this control plane even
# with a display, and a second run finds the running control plane instead of starting another.
set -euo pipefail
root=$1
cp_bin=$2
tmp=$(mktemp -d)
watcher=
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null || true
  if [ -s "$tmp/cp/control-plane.pid" ]; then kill "$(cat "$tmp/cp/control-plane.pid")" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

fake=$tmp/build
mkdir -p "$fake/control-plane" "$fake/desktop" "$tmp/home"
ln -s "$cp_bin" "$fake/control-plane/mavo-control-plane"
printf '#!/bin/sh\ntouch %s/desktop-started\n' "$tmp" >"$fake/desktop/mavo-desktop"
chmod +x "$fake/desktop/mavo-desktop"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export HOME=$tmp/home CONTROL_PLANE_DATA_DIR=$tmp/cp CONTROL_PLANE_HOST=127.0.0.1 CONTROL_PLANE_PORT=$port DISPLAY=:99
unset WAYLAND_DISPLAY CONTROL_PLANE_TOKEN

# Every command line on the machine, sampled while the script runs. The sampler is stopped and waited for
# before anything below may name the token: a ps still walking /proc would see this test's own commands.
(while [ ! -e "$tmp/stop-sampling" ]; do ps -eo args= >>"$tmp/ps.log" 2>/dev/null || true; sleep 0.01; done) &
watcher=$!
out=$("$root/scripts/up" --build-dir "$fake" --no-runner --with-desktop)
again=$("$root/scripts/up" --build-dir "$fake" --no-runner)
touch "$tmp/stop-sampling"
wait "$watcher"
watcher=

token=$(cat "$tmp/cp/token")
[ ${#token} -ge 32 ] || fail "no token was made"
[ -s "$tmp/ps.log" ] || fail "the command lines were not sampled"
if grep -qF -f "$tmp/cp/token" "$tmp/ps.log"; then fail "the token appeared on a command line"; fi
link="http://127.0.0.1:$port/#token=$token"
[ "$(grep -v '^ *$' <<<"$out" | tail -n 1 | sed 's/^ *//')" = "$link" ] || fail "the link is not the last line: $out"
[ "$("$root/scripts/link")" = "$link" ] || fail "scripts/link printed another link"
[ ! -e "$tmp/desktop-started" ] || fail "a desktop shell was started beside the control plane"
[[ $out == *"runs its own control plane"* ]] || fail "no word on the desktop shell: $out"
[[ $again == *"control plane already running"* ]] || fail "a second run did not find the first: $again"
printf 'header = "Authorization: Bearer %s"\n' "$token" |
  curl -fsS -o /dev/null -K - "http://127.0.0.1:$port/v1/diagnostics" || fail "the control plane does not answer"
rm -f "$tmp/cp/token"
if "$root/scripts/link" 2>/dev/null; then fail "scripts/link printed a link without a token"; fi
echo "scripts/up: ok"
