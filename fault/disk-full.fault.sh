#!/usr/bin/env bash
# The runner's data directory on a small tmpfs that fills up while sessions append events. Promised: the daemon
# and the supervisors keep running (a supervisor whose log cannot take an event stops its agent and ends the
# session "failed"), no event log is corrupted, no number is skipped or handed out twice; the event that could
# not be written exists nowhere. Once space returns, events flow again and reach the control plane.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
fault_init disk-full
[ "$(id -u)" = 0 ] || { echo "skip: mounting a tmpfs needs root"; echo '@fault {"test":"disk-full","skipped":1}'; exit 0; }
if [ -n "${FAULT_LONG:-}" ]; then rounds=10; else rounds=2; fi
rounds=${FAULT_ROUNDS:-$rounds}

mounted=
unmount() {
  [ -n "$mounted" ] || return 0
  # Only after every process of ours that may hold a file there has ended (fault_cleanup ends them first).
  for _ in $(seq 50); do umount "$tmp/runner" 2>/dev/null && { mounted=; return 0; }; sleep 0.1; done
  umount -l "$tmp/runner" && mounted=
}
fault_keep_hook() {
  [ -z "$mounted" ] || cp -a "$tmp/runner/." "$tmp/runner-kept/" 2>/dev/null
  unmount
}
fault_drop_tree() { unmount && rm -rf "$tmp"; }
mkdir -p "$tmp/runner" "$tmp/runner-kept"
mount -t tmpfs -o size=6m,mode=700 tmpfs "$tmp/runner"
mounted=1

cp_start
runner_register
daemon_start
waitfor 20 "daemon connects" daemon_connected
sessions_start 10
churn_start 0.03

stored_count() { python3 -c "import sqlite3,sys; print(sqlite3.connect('file:'+sys.argv[1]+'?mode=ro', uri=True).execute('SELECT COUNT(*) FROM events').fetchone()[0])" "$(cp_db)"; }
failed=0 fills=0
for r in $(seq "$rounds"); do
  sleep 2
  log "round $r: filling the disk"
  dd if=/dev/zero of="$runner_dir/filler" bs=16k 2>/dev/null || true
  fills=$((fills + 1))
  [ "$(df --output=avail "$runner_dir" | tail -1 | tr -d ' ')" -lt 64 ] || fail "the tmpfs did not fill"
  sleep 3
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended while the disk was full"
  rm -f "$runner_dir/filler"
  log "round $r: space is back"
  # Sessions that hit the full disk ended; new ones must write and deliver events again.
  churn_stop
  before=$(stored_count)
  alive=()
  for d in "${session_dirs[@]}"; do
    if pgrep -f -- "supervise --session-dir $d\$" >/dev/null; then alive+=("$d"); else failed=$((failed + 1)); fi
  done
  session_ids=() session_dirs=("${alive[@]}")
  n=$((10 - ${#alive[@]}))
  [ "$n" -le 0 ] || sessions_start "$n"
  churn_start 0.03
  sleep 2
  after=$(stored_count)
  [ "$after" -gt "$before" ] || fail "no event was stored after space returned ($before before, $after after)"
done
churn_stop
kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended"
# Every session that ended on the full disk says why (the daemon's reconciliation writes it when the
# supervisor's own final write found no space either).
check_ended() {
  local d bad=0
  for d in "$runner_dir"/sessions/*/; do
    pgrep -f -- "supervise --session-dir ${d%/}\$" >/dev/null && continue
    grep -q '"state":"\(failed\|stopped\)"' "$d/status.json" || bad=1
  done
  [ "$bad" = 0 ]
}
waitfor 40 "every ended session has a final status" check_ended
# ... and the control plane hears of it: a session that ended on the full disk is not left running there.
cp_knows_ended() {
  local alive=() d
  for d in "$runner_dir"/sessions/*/; do
    pgrep -f -- "supervise --session-dir ${d%/}\$" >/dev/null && alive+=("$(basename "$d")")
  done
  api "$cp_url/v1/sessions" | python3 -c '
import json, sys
alive = set(sys.argv[1:])
bad = [s["id"] for s in json.load(sys.stdin)["sessions"]
       if s["id"] not in alive and s.get("status") not in ("failed", "stopped", "completed")]
print(" ".join(bad))
sys.exit(1 if bad else 0)' "${alive[@]}"
}
waitfor 40 "the control plane knows every ended session ended" cp_knows_ended
grep -l 'Session log persistence failed' "$runner_dir"/sessions/*/status.json >/dev/null 2>&1 ||
  log "note: no status names the persistence failure (each status write also found the disk full)"
oracle "diskFills=$fills" "sessionsEndedByFullDisk=$failed"
