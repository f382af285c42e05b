#!/usr/bin/env bash
# A shell session across real processes: control plane, runner daemon, supervisor in tmux, client socket.
# Typing reaches the shell and its echo comes back; the session survives a killed daemon and replays its
# terminal; a killed supervisor is marked failed by the daemon and the client hears of it.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${MAVO_BUILD_DIR:-$PWD/build}
CP=$B/control-plane/mavo-control-plane
R=$B/runner/mavo-runner
if [ ! -x "$CP" ] || [ ! -x "$R" ]; then
  echo "skip: mavo-control-plane or mavo-runner is not built"
  exit 0
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in $(pgrep -f -- "supervise --session-dir $tmp/" || true); do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  TMUX_TMPDIR=$tmp/tmux tmux -L mavo kill-server 2>/dev/null || true
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/tmux" "$tmp/t"
chmod 700 "$tmp/tmux"
# Nothing of the person's own: home, tmux server and temporary files all live under $tmp.
export HOME=$tmp/home MAVO_TEST_HOME=$tmp/home TMUX_TMPDIR=$tmp/tmux TMPDIR=$tmp/t
unset TMUX http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
url=http://127.0.0.1:$port
export CONTROL_PLANE_DATA_DIR=$tmp/cp
CONTROL_PLANE_HOST=127.0.0.1 CONTROL_PLANE_PORT=$port CONTROL_PLANE_TOKEN=$token "$CP" >"$tmp/cp.log" 2>&1 &
pids+=($!)
api() { curl -fsS --noproxy '*' -K <(printf 'header = "Authorization: Bearer %s"\n' "$token") -H 'Content-Type: application/json' "$@"; }
for _ in $(seq 100); do api "$url/v1/diagnostics" >/dev/null 2>&1 && break; sleep 0.1; done
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
waitfor() {  # waitfor SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2
  shift 2
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "FAIL: $what" >&2
  tail -n 30 "$tmp/cp.log" "$tmp/daemon.log" "$tmp/data/runner.log" 2>/dev/null >&2 || true
  return 1
}
connected() { [ "$(api "$url/v1/diagnostics" | field "['runnersConnected']")" = 1 ]; }

regtoken=$("$CP" registration-token --alias e2e-box --hostname localhost)
printf '%s\n' "$regtoken" | "$R" register --control-url "$url/" --registration-token-stdin --data-dir "$tmp/data"
[ "$(stat -c %a "$tmp/data/config.json")" = 600 ]
runner_id=$(field "['runnerId']" <"$tmp/data/config.json")

start_daemon() {
  "$R" daemon --config "$tmp/data/config.json" >>"$tmp/daemon.log" 2>&1 &
  daemon_pid=$!
  pids+=($daemon_pid)
}
start_daemon
waitfor 20 "daemon connects" connected

sid=$(api -X POST "$url/v1/sessions" -d "{\"runnerId\":\"$runner_id\",\"adapter\":\"shell\",\"command\":\"sh\",\"cwd\":\"$HOME\",\"tmux\":true,\"name\":\"e2e\"}" | field "['id']")
sdir=$tmp/data/sessions/$sid
running() { [ "$(field "['state']" <"$sdir/status.json")" = running ]; }
waitfor 20 "session runs" running

client() { node --experimental-websocket --no-warnings e2e/lib/terminal-client.mjs "$url" "$token" "$sid" "$@"; }
n=$RANDOM
# The expected text is computed by the shell, so the typed line itself never contains it.
client type "echo hello-\$((1000 + $n))" "hello-$((1000 + n))"
echo "ok: typed input reached the shell and its output came back"

kill -9 "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
start_daemon
waitfor 20 "daemon reconnects after SIGKILL" connected
running
client replay "hello-$((1000 + n))"
echo "ok: the session outlived its daemon and its terminal replays"

client event "Agent process ended unexpectedly" >"$tmp/event.out" &
watcher=$!
pids+=($watcher)
waitfor 20 "event client ready" grep -q ready "$tmp/event.out"
supervisor=$(pgrep -f -- "supervise --session-dir $sdir\$")
kill -9 "$supervisor"
wait "$watcher"
[ "$(field "['state']" <"$sdir/status.json")" = failed ]
echo "ok: a killed supervisor is marked failed and the client hears of it"
