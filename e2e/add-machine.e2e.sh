#!/usr/bin/env bash
# Adding machines in headless Chromium against the real control plane and loopback sshds with throwaway
# accounts: one machine through host key, sign-in, naming and the runner install, then a paste of three.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
need_programs "$cp_bin" "$runner_bin" /usr/bin/chromium /usr/bin/tmux /usr/sbin/sshd
[ "$(id -u)" = 0 ] || { echo "needs root for the throwaway accounts" >&2; exit 1; }
need_web_dist

tmp=$(mktemp -d /tmp/mavo-add-machine-e2e.XXXXXX)
chmod 755 "$tmp"
tag=$(printf '%04x' $((RANDOM % 65536)))
stop_account() {
  # Ends what the runner install started for a throwaway account: the daemon it recorded, then anything left
  # running as that account (its tmux server, the sessions' shells), each by pid.
  local dir=$1 user
  [ -f "$dir/user" ] || return 0
  user=$(cat "$dir/user")
  local home
  home=$(getent passwd "$user" | cut -d: -f6) || return 0
  local pidfile=$home/.persistent-agent/daemon-pid.json
  if [ -f "$pidfile" ]; then
    local pid
    pid=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["pid"]))' "$pidfile" 2>/dev/null || true)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  fi
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(pgrep -u "$user" || true)
    [ -z "$pids" ] && break
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    sleep 0.3
  done
  for p in $(pgrep -u "$user" || true); do kill -9 "$p" 2>/dev/null || true; done
}
cleanup() {
  for s in a b c; do
    stop_account "$tmp/sshd-$s"
    e2e/lib/sshd.sh stop "$tmp/sshd-$s" || true
  done
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$tmp" 2>/dev/null && break; sleep 0.5; done
}
trap cleanup EXIT

# Three machines: A is added alone, B and C in the paste of three beside a closed port.
for s in a b c; do
  port=$(free_port)
  e2e/lib/sshd.sh start "$tmp/sshd-$s" "$port" "mavoam$s$tag" >/dev/null
  echo "$port" >"$tmp/sshd-$s/port"
done
closed=$(free_port)

mkdir -p "$tmp/artifact"
cp "$runner_bin" "$tmp/artifact/mavo-runner"

MAVO_CONTROL_PLANE=$cp_bin MAVO_WEB_DIST=$root/web/dist MAVO_E2E_TMP=$tmp RUNNER_ARTIFACT_DIR=$tmp/artifact \
MAVO_SSHD_DIRS="$tmp/sshd-a $tmp/sshd-b $tmp/sshd-c" MAVO_CLOSED_PORT=$closed \
MAVO_SCREENSHOTS=$build/screenshots/add-machine \
  node web/e2e/add-machine.e2e.mjs || { status=$?; tail -n 30 "$tmp"/*.log >&2 || true; exit $status; }
