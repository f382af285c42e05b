#!/usr/bin/env bash
# A runner upgraded while its sessions run: a second copy of the binary is renamed over the installed one and
# `mavo-runner install` restarts the daemon from it, several times, while sessions keep writing events
# (restarts asked on their control sockets, also while no daemon runs). Every supervisor and tmux session
# must live on under the new daemon, every terminal must still answer, and the control plane must end up
# with exactly the events the sessions wrote.
# usage: fault/runner-upgrade.fault.sh [UPGRADES]   (default 3; MAVO_FAULT_LONG=1 makes it 20)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${MAVO_BUILD_DIR:-$PWD/build}
CP=$B/control-plane/mavo-control-plane
RUNNER=$B/runner/mavo-runner
for bin in "$CP" "$RUNNER"; do [ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }; done
upgrades=${1:-$([ "${MAVO_FAULT_LONG:-0}" = 1 ] && echo 20 || echo 3)}
plain_sessions=4
tmux_sessions=2

tmp=$(mktemp -d /tmp/mavo-upgrade.XXXXXX)
D=$tmp/data
sessions=()
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # The daemon and supervisors were started detached by install; end them by the pids they recorded.
  [ -f "$D/daemon-pid.json" ] && kill "$(field "['pid']" <"$D/daemon-pid.json")" 2>/dev/null || true
  for s in "${sessions[@]:-}"; do
    [ -n "$s" ] || continue
    for p in $(supervisor_pids "$s"); do kill "$p" 2>/dev/null || true; done
  done
  TMUX_TMPDIR=$tmp tmux -L mavo kill-server 2>/dev/null || true
  sleep 0.5
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  tail -n 20 "$tmp"/*.log "$D/runner.log" "$D/daemon.log" 2>/dev/null >&2 || true
  exit 1
}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Everything the runner starts sees a throwaway home, its own tmux socket directory and no user manager, so
# install writes its unit file under $tmp and falls back to the background start.
export HOME=$tmp/home TMUX_TMPDIR=$tmp TMPDIR=$tmp
mkdir -p "$HOME"

port=$(free_port)
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
url=http://127.0.0.1:$port
export CONTROL_PLANE_DATA_DIR=$tmp/cp
CONTROL_PLANE_HOST=127.0.0.1 CONTROL_PLANE_PORT=$port CONTROL_PLANE_TOKEN=$token "$CP" >"$tmp/cp.log" 2>&1 &
pids+=($!)
api() { printf 'header = "Authorization: Bearer %s"\n' "$token" | curl -fsS --noproxy '*' -K - "$@"; }
for _ in $(seq 100); do api "$url/v1/diagnostics" >/dev/null 2>&1 && break; sleep 0.1; done
api "$url/v1/diagnostics" >/dev/null || fail "the control plane did not start"
connected() { [ "$(api "$url/v1/diagnostics" | field "['runnersConnected']")" = 1 ]; }

# The installed copy lives apart from the build, as on a machine; an upgrade renames a new copy over it.
mkdir -p "$tmp/bin"
installed=$tmp/bin/mavo-runner
cp "$RUNNER" "$installed"
"$CP" registration-token --alias upgrade-box |
  "$installed" install --control-url "$url" --registration-token-stdin --data-dir "$D" --name upgrade-box \
    >"$tmp/install-0.log" 2>&1 || fail "first install: $(cat "$tmp/install-0.log")"
grep -q "^started background runner process " "$tmp/install-0.log" || fail "$(cat "$tmp/install-0.log")"
for _ in $(seq 100); do connected && break; sleep 0.1; done
connected || fail "the first daemon did not connect"
runner_id=$(field "['runnerId']" <"$D/config.json")
echo "ok (${SECONDS}s): installed and connected"

supervisor_pids() { pgrep -f -- "supervise --session-dir $D/sessions/$1\$" || true; }
# Plain sessions run a non-interactive shell reading commands, which a restart's SIGTERM ends (an interactive
# one ignores it); tmux sessions run an interactive shell that nothing restarts.
launch() {  # tmux(true|false) -> session id
  api -X POST -H 'Content-Type: application/json' "$url/v1/sessions" -d "$(python3 -c '
import json, sys
tmux = sys.argv[3] == "true"
args = [] if tmux else ["-c", "while IFS= read -r line; do eval \"$line\"; done"]
print(json.dumps({"runnerId": sys.argv[1], "adapter": "shell", "command": "sh", "args": args, "cwd": sys.argv[2],
                  "tmux": tmux, "name": "upgrade"}))' "$runner_id" "$HOME" "$1")" | field "['id']"
}
for _ in $(seq $plain_sessions); do sessions+=("$(launch false)"); done
for _ in $(seq $tmux_sessions); do sessions+=("$(launch true)"); done
for s in "${sessions[@]}"; do
  for _ in $(seq 100); do [ -n "$(supervisor_pids "$s")" ] && [ -S "$D/sessions/$s/control.sock" ] && break; sleep 0.1; done
  [ -n "$(supervisor_pids "$s")" ] || fail "no supervisor for $s"
done
declare -A before
for s in "${sessions[@]}"; do before[$s]=$(supervisor_pids "$s"); done
tmux_server() { tmux -L mavo display-message -p '#{pid}' 2>/dev/null || true; }
tmux_before=$(tmux_server)
[ -n "$tmux_before" ] || fail "no tmux server for the tmux sessions"
echo "ok (${SECONDS}s): ${#sessions[@]} sessions running (${tmux_sessions} in tmux server $tmux_before)"

# The writers: restarts of the plain sessions' agents, asked directly on their control sockets, each giving
# the session new events, whether or not a daemon runs at that moment.
python3 - "$D" "${sessions[@]:0:$plain_sessions}" >"$tmp/writer.log" 2>&1 <<'EOF' &
import os, random, socket, sys, time
data, ids = sys.argv[1], sys.argv[2:]
sent = 0
while not os.path.exists(os.path.join(data, "stop-writing")):
    sid = random.choice(ids)
    try:
        with socket.socket(socket.AF_UNIX) as c:
            c.settimeout(2)
            c.connect(os.path.join(data, "sessions", sid, "control.sock"))
            c.sendall(b'{"action":"restart"}\n')
        sent += 1
    except OSError as e:
        print(f"restart {sid}: {e}", flush=True)
    time.sleep(random.uniform(0.1, 0.4))
print(f"restarts asked: {sent}", flush=True)
EOF
writer=$!
pids+=($writer)

for i in $(seq "$upgrades"); do
  sleep "$(python3 -c 'import random; print(random.uniform(1.5, 4))')"
  old=$(field "['pid']" <"$D/daemon-pid.json")
  cp "$RUNNER" "$installed.new"
  mv -f "$installed.new" "$installed"
  "$installed" install --control-url "$url/" --data-dir "$D" >"$tmp/install-$i.log" 2>&1 </dev/null ||
    fail "install $i: $(cat "$tmp/install-$i.log")"
  grep -q "^runner $runner_id is already registered" "$tmp/install-$i.log" || fail "$(cat "$tmp/install-$i.log")"
  new=$(field "['pid']" <"$D/daemon-pid.json")
  [ "$new" != "$old" ] || fail "install $i left the old daemon $old in place"
  if kill -0 "$old" 2>/dev/null; then fail "the old daemon $old still runs after install $i"; fi
  [ "$(readlink "/proc/$new/exe")" = "$installed" ] || fail "daemon $new runs $(readlink "/proc/$new/exe")"
  for _ in $(seq 100); do connected && break; sleep 0.1; done
  connected || fail "the daemon of upgrade $i did not connect"
  echo "ok (${SECONDS}s): upgrade $i: daemon $old replaced by $new, connected"
done
sleep 1
touch "$D/stop-writing"
wait "$writer" || true
restarts=$(sed -n 's/^restarts asked: //p' "$tmp/writer.log")

# Every supervisor and tmux session lived through the upgrades.
for s in "${sessions[@]}"; do
  [ "$(supervisor_pids "$s")" = "${before[$s]}" ] || fail "the supervisor of $s changed: ${before[$s]} -> $(supervisor_pids "$s")"
  state=$(field "['state']" <"$D/sessions/$s/status.json")
  [ "$state" = running ] || fail "$s is $state after the upgrades"
done
[ "$(tmux_server)" = "$tmux_before" ] || fail "the tmux server changed: $tmux_before -> $(tmux_server)"
for s in "${sessions[@]:$plain_sessions}"; do
  name=${s#session_}
  tmux -L mavo has-session -t "=mavo-${name:0:8}" || fail "the tmux session of $s is gone"
done
echo "ok (${SECONDS}s): every supervisor and the tmux server survived ($restarts restarts asked meanwhile)"

# The new daemon adopted them: each terminal answers typed input through the control plane.
for s in "${sessions[@]}"; do
  node --experimental-websocket e2e/lib/terminal-client.mjs "$url" "$token" "$s" type \
    'echo upgraded-$((6*7))' 'upgraded-42' >"$tmp/term.log" 2>&1 || fail "terminal of $s: $(cat "$tmp/term.log")"
done
echo "ok (${SECONDS}s): all ${#sessions[@]} terminals answer after the upgrades"

# Every event reaches the control plane once: wait until the runner holds each log acknowledged, then compare.
acked_all() {
  python3 - "$D" "${sessions[@]}" <<'EOF'
import json, os, sys
data, ids = sys.argv[1], sys.argv[2:]
acked = json.load(open(os.path.join(data, "state.json"))).get("acknowledged") or {}
for sid in ids:
    lines = [l for l in open(os.path.join(data, "sessions", sid, "events.jsonl")) if l.strip()]
    last = json.loads(lines[-1])["sequence"] if lines else 0
    if acked.get(sid, 0) < last:
        sys.exit(1)
EOF
}
for _ in $(seq 300); do acked_all && break; sleep 0.1; done
acked_all || fail "not every event was acknowledged within 30 s"
python3 fault/lib/check_events.py "$CONTROL_PLANE_DATA_DIR/control-plane.db" "$D" >"$tmp/oracle.json" ||
  fail "event check: $(cat "$tmp/oracle.json")"
python3 - "$upgrades" "$restarts" "${#sessions[@]}" "$tmp/oracle.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[4]))
line = {"test": "runner-upgrade", "upgrades": int(sys.argv[1]), "sessions": int(sys.argv[3]),
        "restartsAsked": int(sys.argv[2] or 0), "eventsChecked": r["eventsChecked"], "missing": r["missing"],
        "duplicated": r["duplicated"], "gaps": r["gaps"]}
print("@fault " + json.dumps(line))
if r["eventsChecked"] < 2 * int(sys.argv[3]):
    sys.exit("too few events to prove anything: the restarts wrote none")
sys.exit(0 if r["missing"] == 0 and r["duplicated"] == 0 and r["gaps"] == 0 else 1)
EOF
