#!/usr/bin/env bash
# First-run setup in headless Chromium against a fresh control plane and a loopback sshd with a throwaway
# account: through every step to a machine added over SSH, its workspace, the home, and a reload that skips
# setup; then the VM, cloud account and spending views against answers stubbed in the browser.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
need_programs "$cp_bin" "$runner_bin" /usr/bin/chromium /usr/bin/tmux /usr/sbin/sshd
[ "$(id -u)" = 0 ] || { echo "needs root for the throwaway account" >&2; exit 1; }
need_web_dist

tmp=$(mktemp -d /tmp/mavo-onboarding-e2e.XXXXXX)
chmod 755 "$tmp"
tag=$(printf '%04x' $((RANDOM % 65536)))
stop_account() {
  # Ends what the runner install started for the throwaway account, each process by pid.
  local dir=$1 user home
  [ -f "$dir/user" ] || return 0
  user=$(cat "$dir/user")
  home=$(getent passwd "$user" | cut -d: -f6) || return 0
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(pgrep -u "$user" || true)
    [ -z "$pids" ] && break
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    sleep 0.3
  done
  for p in $(pgrep -u "$user" || true); do kill -9 "$p" 2>/dev/null || true; done
}
cleanup() {
  stop_account "$tmp/sshd"
  e2e/lib/sshd.sh stop "$tmp/sshd" || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$tmp" 2>/dev/null && break; sleep 0.5; done
}
trap cleanup EXIT

port=$(free_port)
e2e/lib/sshd.sh start "$tmp/sshd" "$port" "mavoob$tag" >/dev/null
echo "$port" >"$tmp/sshd/port"
mkdir -p "$tmp/artifact"
cp "$runner_bin" "$tmp/artifact/mavo-runner"

MAVO_CONTROL_PLANE=$cp_bin MAVO_WEB_DIST=$root/web/dist MAVO_E2E_TMP=$tmp RUNNER_ARTIFACT_DIR=$tmp/artifact \
MAVO_SSHD_DIR=$tmp/sshd MAVO_SCREENSHOTS=${MAVO_SCREENSHOTS_DIR:-$build/screenshots} \
  node web/e2e/onboarding.e2e.mjs || { status=$?; tail -n 30 "$tmp"/*.log >&2 || true; exit $status; }
