#!/usr/bin/env bash
# Reconnect storm: the daemon reaches the control plane through a proxy that cuts every connection after
# 0.5-5 s while sessions keep writing events. The memory of both programs stays flat and, once the cutting
# stops, the control plane holds every event exactly once. FAULT_LONG=1 storms for 15 minutes instead of 25 s.
set -euo pipefail
# Debian's python3: a version manager's shim in front of it costs seconds per call on a busy machine.
export PATH=/usr/bin:$PATH
source "$(dirname "$0")/lib/common.sh"
fault_init storm
if [ -n "${FAULT_LONG:-}" ]; then storm=${STORM_SECONDS:-900} n=20; else storm=${STORM_SECONDS:-25} n=6; fi
bound=${STORM_RSS_BOUND_MIB:-16}

cp_start
runner_register
proxy_port=$(free_port)
python3 "$fault_lib/cutproxy.py" "$proxy_port" "$cp_port" --min 0.5 --max 5 --stats "$tmp/proxy.json" \
  2>>"$tmp/proxy.log" &
proxy_pid=$!
pids+=("$proxy_pid")
waitfor 10 "proxy starts" test -f "$tmp/proxy.json"
kill -USR1 "$proxy_pid"  # no cutting while the sessions start
# The daemon talks to the control plane only through the proxy; the test itself talks to it directly.
python3 - "$runner_dir/config.json" "http://127.0.0.1:$proxy_port" <<'PY'
import json, os, sys
path, url = sys.argv[1], sys.argv[2]
c = json.load(open(path))
c["controlUrl"] = url
tmp = path + ".tmp"
with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
    json.dump(c, f)
os.replace(tmp, path)
PY
daemon_start
waitfor 20 "daemon connects through the proxy" daemon_connected
sessions_start "$n"
churn_start 0.1
python3 "$fault_lib/rss.py" sample "$tmp/rss.txt" "daemon=$daemon_pid" "control-plane=$cp_pid" &
sampler_pid=$!
pids+=("$sampler_pid")

log "storm for $storm s: connections cut after 0.5-5 s, $n sessions writing events"
kill -USR2 "$proxy_pid"
sleep "$storm"
kill -USR1 "$proxy_pid"
churn_stop
kill_wait "$sampler_pid"
cuts=$(field "['cut']" <"$tmp/proxy.json")
connects=$(grep -c '"connected to control plane"' "$runner_dir/runner.log" || true)
log "$cuts connections cut, $connects connections opened"
[ "$cuts" -ge 3 ] || fail "only $cuts connections were cut"
kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon died during the storm"
kill -0 "$cp_pid" 2>/dev/null || fail "the control plane died during the storm"

# The daemon backs off up to 32 s between attempts; once the cutting stops it comes back on its own.
waitfor 45 "daemon reconnects once the storm is over" daemon_connected
ORACLE_WAIT=${ORACLE_WAIT:-60} oracle "cuts=$cuts" "connects=$connects" "stormSeconds=$storm"
python3 "$fault_lib/rss.py" report "$tmp/rss.txt" --bound-mib "$bound" --skip 5
log "ok"
