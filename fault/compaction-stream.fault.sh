#!/usr/bin/env bash
# raw.log compaction while three clients stream: a session prints numbered lines well past the size at which
# its supervisor compacts raw.log, while three clients of the control plane watch its terminal. Each client must
# see an unbroken run of lines, restarted only where the stream says so (an offset below the last one), and
# the final line; the last bytes each received must equal raw.log at the same offsets.
# FAULT_LONG=1 prints 120 MiB (several compactions) instead of 20 MiB.
set -euo pipefail
# Debian's python3: a version manager's shim in front of it costs seconds per call on a busy machine.
export PATH=/usr/bin:$PATH
source "$(dirname "$0")/lib/common.sh"
fault_init compaction
if [ -n "${FAULT_LONG:-}" ]; then mib=120 limit=600; else mib=20 limit=150; fi
clients=3

cp_start
runner_register
daemon_start
waitfor 20 "daemon connects" daemon_connected
sid=$(api -X POST "$cp_url/v1/sessions" -d "{\"runnerId\":\"$runner_id\",\"adapter\":\"shell\",\"command\":\"python3\",\"args\":[\"$fault_lib/numbered.py\",\"--bytes\",\"$((mib * 1048576))\",\"--wait-for\",\"$tmp/go\"],\"cwd\":\"$HOME\",\"tmux\":false,\"name\":\"compaction\"}" |
  field "['id']") || fail "session launch"
session_ids+=("$sid")
session_dirs+=("$runner_dir/sessions/$sid")
sdir=$runner_dir/sessions/$sid
waitfor 30 "session runs" grep -q '"state":"running"' "$sdir/status.json"

client_pids=()
for i in $(seq "$clients"); do
  node --experimental-websocket --no-warnings "$fault_lib/stream-client.mjs" "$cp_url" "$cp_token" "$sid" \
    "$tmp/client$i.json" --until DONE --limit "$limit" 2>>"$tmp/client$i.log" &
  client_pids+=($!)
  pids+=($!)
done
attached() {
  local i
  for i in $(seq "$clients"); do python3 -c "import json,sys; sys.exit(0 if json.load(open('$tmp/client$i.json'))['live'] else 1)" || return 1; done
}
waitfor 20 "the clients are attached" attached
log "printing $mib MiB to $clients clients"
start=$SECONDS
touch "$tmp/go"
status=0
for p in "${client_pids[@]}"; do wait "$p" || status=1; done
secs=$((SECONDS - start))
log "streamed in $secs s; raw.log holds $(stat -c %s "$sdir/raw.log") bytes"

python3 - "$sdir/raw.log" "$mib" "$secs" "$tmp"/client*.json <<'PY' || status=1
import base64, json, os, sys
raw, mib, secs, outs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
data = open(raw, "rb").read()
ok = True
total = {"clients": len(outs), "mib": mib, "seconds": secs, "rawLogBytes": len(data), "resets": 0, "gaps": 0,
         "badLines": 0, "outOfOrder": 0, "tailMismatches": 0, "bytesStreamed": 0, "unfinished": 0}
# The log holds what was printed only if it was never compacted; it must have been.
if len(data) >= mib * 1048576:
    print("FAIL: raw.log was never compacted", file=sys.stderr)
    ok = False
for out in outs:
    f = json.load(open(out))
    tail = base64.b64decode(f["tail"])
    same = data[f["tailOffset"]:f["tailOffset"] + len(tail)] == tail
    print(f"{os.path.basename(out)}: {f['bytes']} bytes in {f['frames']} chunks, {f['lines']} lines, "
          f"{f['resets']} resets, {f['gaps']} gaps, {f['badLines']} bad lines, {f['outOfOrder']} out of order, "
          f"final line {'seen' if f['done'] else 'MISSING'}, tail {'matches' if same else 'DIFFERS FROM'} raw.log, "
          f"closed {f['closed']}")
    for k in ("resets", "gaps", "badLines", "outOfOrder"):
        total[k] += f[k]
    total["bytesStreamed"] += f["bytes"]
    total["tailMismatches"] += not same
    total["unfinished"] += not f["done"]
    # The compaction moved the stream back: a client that was never told so read past it unawares.
    if f["gaps"] or f["badLines"] or f["outOfOrder"] or not f["done"] or not same or not f["resets"]:
        ok = False
print("@fault " + json.dumps(total))
sys.exit(0 if ok else 1)
PY
[ "$status" -eq 0 ] || fail "a client saw a broken stream"
oracle
log "ok"
