#!/usr/bin/env bash
# kill -9 of the control plane the moment it stored a batch of events (its acknowledgement on the way or not yet
# sent) or the moment the runner recorded an acknowledgement, while 20 sessions keep writing events; started
# again each time on the same port and database. Nothing the sessions wrote may be lost or stored twice.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
fault_init control-plane-kill
if [ -n "${FAULT_LONG:-}" ]; then rounds=200; else rounds=8; fi
rounds=${FAULT_ROUNDS:-$rounds}

cp_start
runner_register
daemon_start
waitfor 20 "daemon connects" daemon_connected
sessions_start 20
log "20 sessions run; killing the control plane $rounds times"
churn_start 0.03

kills=0 on_commit=0 on_ack=0 nudges=0
for i in $(seq "$rounds"); do
  sleep "$(random_pause 100 1000)"
  kill -0 "$cp_pid" 2>/dev/null || fail "the control plane ended by itself"
  if [ $((i % 2)) -eq 1 ]; then
    why=$(python3 "$fault_lib/kill_when.py" "$cp_pid" --db "$(cp_db)")
  else
    why=$(python3 "$fault_lib/kill_when.py" "$cp_pid" --file "$runner_dir/state.json")
  fi
  wait "$cp_pid" 2>/dev/null || true
  kills=$((kills + 1))
  log "kill $kills: $why"
  case $why in commit) on_commit=$((on_commit + 1)) ;; file) on_ack=$((on_ack + 1)) ;; esac
  cp_start
  # The daemon waits longer after each lost connection (up to half a minute); a plain restart of it, which
  # loses nothing, keeps the rounds short.
  end=$((SECONDS + 3))
  until daemon_connected 2>/dev/null || [ "$SECONDS" -ge "$end" ]; do sleep 0.1; done
  if ! daemon_connected 2>/dev/null; then
    kill_wait "$daemon_pid" TERM
    daemon_start
    nudges=$((nudges + 1))
    log "daemon restarted"
    waitfor 20 "daemon connects again" daemon_connected
  fi
done
log "$kills kills ($on_commit right after a commit, $on_ack right after the runner recorded an acknowledgement)"
churn_stop
oracle "kills=$kills" "killsAfterCommit=$on_commit" "killsAfterAck=$on_ack" "daemonRestarts=$nudges"
