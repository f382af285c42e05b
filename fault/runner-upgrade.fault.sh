#!/usr/bin/env bash
# A runner upgraded while its sessions run: a second copy of the binary is renamed over the installed one and
# `mavo-runner install` replaces the daemon with one started from it, several times, while sessions keep
# writing events (restarts asked on their control sockets, also while no daemon runs). Every supervisor and
# tmux session must live on under the new daemon, every terminal must still answer through the control plane,
# and the control plane must end up with exactly the events the sessions wrote. FAULT_LONG=1 upgrades 20 times.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
fault_init runner-upgrade
if [ -n "${FAULT_LONG:-}" ]; then upgrades=20; else upgrades=3; fi
plain=4
in_tmux=2

# The install under test lives apart from the build, as on a machine. No user manager answers here
# (stand-ins that fail, as on a machine without one), so install takes its background start every time.
installed=$tmp/bin/mavo-runner
mkdir -p "$tmp/bin" "$tmp/nosystemd"
printf '#!/bin/sh\nexit 1\n' >"$tmp/nosystemd/systemctl"
cp "$tmp/nosystemd/systemctl" "$tmp/nosystemd/loginctl"
chmod 755 "$tmp/nosystemd/systemctl" "$tmp/nosystemd/loginctl"
export PATH=$tmp/nosystemd:$PATH
cp "$runner_bin" "$installed"

# The daemon an install started is no child of ours: end the current one, known by its pid file and checked
# to run our installed copy, before the shared cleanup.
current_daemon() {
  local pid
  pid=$(field "['pid']" <"$runner_dir/daemon-pid.json" 2>/dev/null) || return 1
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$installed" ] && echo "$pid"
}
# A process that ended, or ended and waits to be reaped by a parent that is not us.
gone() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
upgrade_cleanup() {
  local status=$? pid
  set +e
  if [ -n "$runner_dir" ] && pid=$(current_daemon); then
    kill "$pid" 2>/dev/null
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  (exit "$status")
  fault_cleanup
}
trap upgrade_cleanup EXIT

cp_start
runner_dir=$tmp/runner
"$cp_bin" registration-token --alias fault-runner-upgrade --hostname localhost |
  "$installed" install --control-url "$cp_url" --registration-token-stdin --data-dir "$runner_dir" \
    >"$tmp/install-0.log" 2>&1 || fail "first install: $(cat "$tmp/install-0.log")"
grep -q "^started background runner process " "$tmp/install-0.log" || fail "$(cat "$tmp/install-0.log")"
runner_id=$(field "['runnerId']" <"$runner_dir/config.json")
waitfor 30 "the installed daemon connects" daemon_connected

# Plain sessions run a non-interactive shell that reads commands, which a restart's SIGTERM ends (an interactive
# one ignores it); the tmux sessions run an interactive shell that nothing restarts.
launch() {  # tmux: true|false
  local args='[]'
  [ "$1" = true ] || args='["-c", "while IFS= read -r line; do eval \"$line\"; done"]'
  api -X POST "$cp_url/v1/sessions" -d "{\"runnerId\":\"$runner_id\",\"adapter\":\"shell\",\"command\":\"sh\",\"args\":$args,\"cwd\":\"$HOME\",\"tmux\":$1,\"name\":\"upgrade\"}" |
    field "['id']"
}
for i in $(seq $((plain + in_tmux))); do
  sid=$(launch "$([ "$i" -gt "$plain" ] && echo true || echo false)") || fail "launch $i"
  session_ids+=("$sid")
  session_dirs+=("$runner_dir/sessions/$sid")
done
supervisor_of() { pgrep -f -- "supervise --session-dir $1\$" || true; }
declare -A supervisor
for d in "${session_dirs[@]}"; do
  waitfor 30 "session $(basename "$d") runs" grep -q '"state":"running"' "$d/status.json"
  supervisor[$d]=$(supervisor_of "$d")
  [ -n "${supervisor[$d]}" ] || fail "no supervisor serves $d"
done
tmux_server() { tmux -L mavo display-message -p '#{pid}' 2>/dev/null; }
tmux_before=$(tmux_server) || fail "no tmux server for the tmux sessions"
log "${#session_ids[@]} sessions run ($in_tmux in tmux server $tmux_before); upgrading $upgrades times"

rm -f "$tmp/churn.stop"
python3 "$fault_lib/churn.py" run "${session_dirs[@]:0:$plain}" --until "$tmp/churn.stop" --interval 0.1 \
  2>>"$tmp/churn.log" &
churn_pid=$!
pids+=("$churn_pid")

for i in $(seq "$upgrades"); do
  sleep "$(random_pause 1000 4000)"
  old=$(current_daemon) || fail "no daemon runs our copy before upgrade $i"
  cp "$runner_bin" "$installed.new"
  mv -f "$installed.new" "$installed"
  "$installed" install --control-url "$cp_url/" --data-dir "$runner_dir" </dev/null >"$tmp/install-$i.log" 2>&1 ||
    fail "install $i: $(cat "$tmp/install-$i.log")"
  grep -q "^runner $runner_id is already registered" "$tmp/install-$i.log" || fail "install $i: $(cat "$tmp/install-$i.log")"
  # install returns once the old daemon let go of the data directory; its process ends right after.
  waitfor 2 "the old daemon $old ends after install $i" gone "$old"
  new=$(current_daemon) || fail "no daemon runs the new copy after install $i"
  waitfor 30 "the daemon of upgrade $i connects" daemon_connected
  log "upgrade $i: daemon $old replaced by $new"
done
sleep 1
churn_stop
restarts=$(sed -n 's/^churn: \([0-9]*\) restarts sent.*/\1/p' "$tmp/churn.log" | tail -n 1)

for d in "${session_dirs[@]}"; do
  [ "$(supervisor_of "$d")" = "${supervisor[$d]}" ] || fail "the supervisor of $d changed: ${supervisor[$d]} -> $(supervisor_of "$d")"
  waitfor 10 "session $(basename "$d") still runs" grep -q '"state":"running"' "$d/status.json"
done
[ "$(tmux_server)" = "$tmux_before" ] || fail "the tmux server changed: $tmux_before -> $(tmux_server)"
for sid in "${session_ids[@]:$plain}"; do
  name=${sid#session_}
  tmux -L mavo has-session -t "=mavo-${name:0:8}" || fail "the tmux session of $sid is gone"
done
log "every supervisor and tmux session lived through the upgrades (${restarts:-0} restarts meanwhile)"

# The last daemon adopted them: each terminal answers typed input through the control plane.
declare -A terminal
for sid in "${session_ids[@]}"; do
  node --experimental-websocket "$root/e2e/lib/terminal-client.mjs" "$cp_url" "$cp_token" "$sid" type \
    'echo upgraded-$((6*7))' 'upgraded-42' >"$tmp/terminal-$sid.log" 2>&1 &
  terminal[$sid]=$!
  pids+=("${terminal[$sid]}")
done
for sid in "${session_ids[@]}"; do
  wait "${terminal[$sid]}" || fail "terminal of $sid: $(cat "$tmp/terminal-$sid.log")"
done
log "all ${#session_ids[@]} terminals answer"

events=$(cat "${session_dirs[@]/%//events.jsonl}" | wc -l)
[ "$events" -ge $((3 * ${#session_ids[@]})) ] || fail "only $events events written: the restarts wrote none"
oracle "upgrades=$upgrades" "sessions=${#session_ids[@]}" "restarts=${restarts:-0}"
