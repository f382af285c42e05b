#!/usr/bin/env bash
# The reconciliation race: many sessions that start and end within a second are launched while the daemon is
# killed (SIGKILL or SIGTERM, at random) and started again, and now and then a session's supervisor is killed
# outright so that only the daemon's reconciliation can close it. Once things settle, the control plane's state
# of every session equals the runner's status.json, and the oracle finds every event once.
# FAULT_LONG=1 launches 200 sessions instead of 24.
set -euo pipefail
# Debian's python3: a version manager's shim in front of it costs seconds per call on a busy machine.
export PATH=/usr/bin:$PATH
source "$(dirname "$0")/lib/common.sh"
fault_init reconcile
if [ -n "${FAULT_LONG:-}" ]; then n=200; else n=24; fi
# A launch that reaches no runner is given up after this long (the default minute would only slow the test).
export CONTROL_PLANE_LAUNCH_TIMEOUT=15

cp_start
runner_register
daemon_start
waitfor 20 "daemon connects" daemon_connected

# launch I: one short session, retried while the runner is away (409) until it is accepted.
launch() {
  local i=$1 secs code body end=$((SECONDS + 60))
  secs=$(printf '0.%d' $((RANDOM % 9)))
  code=$((RANDOM % 2))
  # Every seventh session lives long enough for its supervisor to be killed under it.
  [ $((i % 7)) -eq 0 ] && secs=8
  body="{\"runnerId\":\"$runner_id\",\"adapter\":\"shell\",\"command\":\"sh\",\"args\":[\"-c\",\"sleep $secs; exit $code\"],\"cwd\":\"$HOME\",\"tmux\":false,\"name\":\"r$i\"}"
  while [ "$SECONDS" -lt "$end" ]; do
    if sid=$(api -X POST "$cp_url/v1/sessions" -d "$body" 2>/dev/null | field "['id']" 2>/dev/null); then
      session_ids+=("$sid")
      session_dirs+=("$runner_dir/sessions/$sid")
      return 0
    fi
    sleep 0.2
  done
  fail "launch $i was refused for a minute"
}

restarts=0 supervisor_kills=0
for i in $(seq "$n"); do
  launch "$i"
  case $((RANDOM % 4)) in
    0)
      kill_wait "$daemon_pid" $([ $((RANDOM % 2)) -eq 0 ] && echo KILL || echo TERM)
      restarts=$((restarts + 1))
      sleep "$(random_pause 0 800)"
      daemon_start
      ;;
    1)
      # A long session's supervisor dies without a word; its agent is left to the supervisor's lock holder.
      for d in "${session_dirs[@]}"; do
        grep -q '"state":"running"' "$d/status.json" 2>/dev/null || continue
        p=$(pgrep -f -- "supervise --session-dir $d\$" | head -n1) || continue
        [ -n "$p" ] || continue
        kill -KILL "$p" 2>/dev/null && supervisor_kills=$((supervisor_kills + 1))
        break
      done
      ;;
  esac
  sleep "$(random_pause 0 300)"
done
log "$n sessions launched, $restarts daemon restarts, $supervisor_kills supervisors killed; settling"
waitfor 30 "daemon reconnects" daemon_connected

# Equal views: every session the control plane knows, in the same final state on both sides.
compare() {
  api "$cp_url/v1/sessions" | python3 -c '
import json, os, sys
runner_dir, runner_id, want = sys.argv[1], sys.argv[2], set(sys.argv[3:])
cp = {s["id"]: s["status"] for s in json.load(sys.stdin)["sessions"] if s["runnerId"] == runner_id}
final = ("completed", "failed", "stopped")
bad = []
for sid in sorted(want | set(cp)):
    path = os.path.join(runner_dir, "sessions", sid, "status.json")
    try:
        runner = json.load(open(path))["state"]
    except (OSError, ValueError, KeyError):
        runner = None
    theirs = cp.get(sid)
    if runner is None:
        # A launch that never reached the runner is given up by the control plane.
        if theirs != "failed":
            bad.append(f"{sid}: control plane {theirs}, runner has no such session")
    elif runner not in final or theirs != runner:
        bad.append(f"{sid}: control plane {theirs}, runner {runner}")
for b in bad:
    print(b, file=sys.stderr)
print(len(bad))
sys.exit(1 if bad else 0)
' "$runner_dir" "$runner_id" "${session_ids[@]}"
}
# Long sessions run out after 8 s; reconciliation runs on every connection and every 15 s.
end=$((SECONDS + 75))
until mismatches=$(compare 2>"$tmp/mismatch.txt"); do
  if [ "$SECONDS" -ge "$end" ]; then
    cat "$tmp/mismatch.txt" >&2
    echo "@fault {\"test\": \"reconcile\", \"sessions\": $n, \"stateMismatches\": $mismatches}"
    fail "the control plane's sessions do not match the runner's"
  fi
  sleep 1
done
log "both sides agree on all $n sessions"
oracle "restarts=$restarts" "supervisorKills=$supervisor_kills" "stateMismatches=0"
log "ok"
