#!/usr/bin/env bash
# A stalled client must not slow the others: a session prints at a steady rate while one client reads its
# terminal; the rate that client receives is measured alone and then with a client beside it that attached to
# the same terminal and stopped reading. The reader must keep at least half its rate, see an unbroken stream,
# and the control plane's memory must stay bounded (it drops what the stalled client cannot take).
# FAULT_LONG=1 measures for 60 s per phase with three stalled clients instead of 15 s with one.
set -euo pipefail
# Debian's python3: a version manager's shim in front of it costs seconds per call on a busy machine.
export PATH=/usr/bin:$PATH
source "$(dirname "$0")/lib/common.sh"
fault_init stall
if [ -n "${FAULT_LONG:-}" ]; then phase=60 stalled=3; else phase=15 stalled=1; fi
rate=${STALL_RATE:-262144}
bound=${STALL_RSS_BOUND_MIB:-48}

cp_start
runner_register
daemon_start
waitfor 20 "daemon connects" daemon_connected
sid=$(api -X POST "$cp_url/v1/sessions" -d "{\"runnerId\":\"$runner_id\",\"adapter\":\"shell\",\"command\":\"python3\",\"args\":[\"$fault_lib/numbered.py\",\"--bytes\",\"0\",\"--rate\",\"$rate\",\"--wait-for\",\"$tmp/go\"],\"cwd\":\"$HOME\",\"tmux\":false,\"name\":\"stall\"}" |
  field "['id']") || fail "session launch"
session_ids+=("$sid")
session_dirs+=("$runner_dir/sessions/$sid")
waitfor 30 "session runs" grep -q '"state":"running"' "$runner_dir/sessions/$sid/status.json"

node --experimental-websocket --no-warnings "$fault_lib/stream-client.mjs" "$cp_url" "$cp_token" "$sid" \
  "$tmp/reader.json" --limit $((4 * phase + 60)) 2>>"$tmp/reader.log" &
reader_pid=$!
pids+=("$reader_pid")
waitfor 20 "the reader is attached" python3 -c "import json,sys; sys.exit(0 if json.load(open('$tmp/reader.json'))['live'] else 1)"
python3 "$fault_lib/rss.py" sample "$tmp/rss.txt" "control-plane=$cp_pid" "daemon=$daemon_pid" &
sampler_pid=$!
pids+=("$sampler_pid")
touch "$tmp/go"
sleep 3  # the stream settles

reader_bytes() { python3 -c "import json; f=json.load(open('$tmp/reader.json')); print(f['bytes'], f['seconds'])"; }
measure() {  # prints the reader's rate in bytes per second over `phase` seconds
  local b0 t0 b1 t1
  read -r b0 t0 < <(reader_bytes)
  sleep "$phase"
  read -r b1 t1 < <(reader_bytes)
  python3 -c "print(int(($b1 - $b0) / max($t1 - $t0, 0.1)))"
}
alone=$(measure)
log "reader alone: $alone bytes/s (session prints $rate)"
stalled_pids=()
for i in $(seq "$stalled"); do
  python3 "$fault_lib/stalled-client.py" "$cp_port" "$cp_token" "$sid" "$tmp/stalled$i.status" 2>>"$tmp/stalled$i.log" &
  stalled_pids+=($!)
  pids+=($!)
done
for i in $(seq "$stalled"); do waitfor 20 "stalled client $i attaches" grep -q attached "$tmp/stalled$i.status"; log "stalled client $i attached"; done
sleep 3  # long enough for the stalled clients' buffers to fill
beside=$(measure)
log "reader beside $stalled stalled client(s): $beside bytes/s"
for p in "${stalled_pids[@]}"; do kill_wait "$p"; done
kill_wait "$sampler_pid"
kill -0 "$cp_pid" 2>/dev/null || fail "the control plane died"
cut=$(cat "$tmp"/stalled*.status | grep -c closed || true)

python3 - "$tmp/reader.json" "$alone" "$beside" "$rate" "$stalled" "$cut" "$phase" <<'PY' || fail "the stalled client slowed the reader or broke its stream"
import json, sys
f = json.load(open(sys.argv[1]))
alone, beside, rate, stalled, cut, phase = (int(x) for x in sys.argv[2:])
fig = {"rateAloneBytesPerSec": alone, "rateBesideStalledBytesPerSec": beside, "printRate": rate,
       "stalledClients": stalled, "stalledClientsCut": cut, "phaseSeconds": phase, "readerGaps": f["gaps"],
       "readerBadLines": f["badLines"], "readerOutOfOrder": f["outOfOrder"], "readerResets": f["resets"]}
print("@fault " + json.dumps(fig))
ok = True
if alone < rate // 4:
    print(f"FAIL: the reader alone got {alone} bytes/s of {rate}: the test cannot judge", file=sys.stderr)
    ok = False
if beside < alone // 2:
    print(f"FAIL: the reader fell from {alone} to {beside} bytes/s beside a stalled client", file=sys.stderr)
    ok = False
if f["gaps"] or f["badLines"] or f["outOfOrder"]:
    print("FAIL: the reader's stream broke", file=sys.stderr)
    ok = False
sys.exit(0 if ok else 1)
PY
python3 "$fault_lib/rss.py" report "$tmp/rss.txt" --bound-mib "$bound" --skip 2
oracle
log "ok"
