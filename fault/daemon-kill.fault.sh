#!/usr/bin/env bash
# kill -9 of the runner daemon at random moments while 20 sessions keep writing events, started again each time:
# the control plane must end up with every event the sessions wrote, once each. FAULT_LONG=1 kills it hundreds
# of times.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
fault_init daemon-kill
if [ -n "${FAULT_LONG:-}" ]; then rounds=300; else rounds=15; fi
rounds=${FAULT_ROUNDS:-$rounds}

cp_start
runner_register
daemon_start
waitfor 20 "daemon connects" daemon_connected
sessions_start 20
log "20 sessions run; killing the daemon $rounds times"
churn_start 0.03

kills=0
for _ in $(seq "$rounds"); do
  # From just after a start (before or during its hello and resend) to well after it caught up.
  sleep "$(random_pause 20 3000)"
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended by itself"
  kill_wait "$daemon_pid" KILL
  kills=$((kills + 1))
  daemon_start
done
log "$kills kills; letting it settle"
waitfor 30 "daemon reconnects after the last kill" daemon_connected
churn_stop
for d in "${session_dirs[@]}"; do
  waitfor 10 "session $(basename "$d") still runs" grep -q '"state":"running"' "$d/status.json"
done
oracle "kills=$kills"
