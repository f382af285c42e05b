#!/usr/bin/env bash
# The runner daemon's CPU and memory with 100 idle sessions, then with 20 busy ones more (each printing a
# screenful ten times a second, a client attached to each), beside the tmux server that holds the very same
# sessions in the same run. QUICK: 40 idle, 8 busy, shorter phases. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/bench.sh
B=${MAVO_BUILD_DIR:-$PWD/build}
CP=$B/control-plane/mavo-control-plane
R=$B/runner/mavo-runner
IDLE=${IDLE_SESSIONS:-$([ -n "${QUICK:-}" ] && echo 40 || echo 100)}
BUSY=${BUSY_SESSIONS:-$([ -n "${QUICK:-}" ] && echo 8 || echo 20)}
PHASE=${PHASE_SECONDS:-$([ -n "${QUICK:-}" ] && echo 10 || echo 30)}
tmp=$(mktemp -d /tmp/mavo-daemon-bench.XXXXXX)
pids=()
cleanup() {
  # Supervisors outlive their daemon by design: end this run's ones by their pids, then its tmux server.
  for p in $(pgrep -f -- "supervise --session-dir $tmp/" || true); do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  tmux -L mavo kill-server 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/t" "$tmp/tmux"
export HOME=$tmp/home MAVO_TEST_HOME=$tmp/home TMPDIR=$tmp/t TMUX_TMPDIR=$tmp/tmux CONTROL_PLANE_DATA_DIR=$tmp/cp
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
url=http://127.0.0.1:$port
CONTROL_PLANE_HOST=127.0.0.1 CONTROL_PLANE_PORT=$port CONTROL_PLANE_TOKEN=$token "$CP" >"$tmp/cp.log" 2>&1 &
pids+=($!)
api() { curl -fsS --noproxy '*' -K <(printf 'header = "Authorization: Bearer %s"\n' "$token") -H 'Content-Type: application/json' "$@"; }
for _ in $(seq 100); do api "$url/v1/diagnostics" >/dev/null 2>&1 && break; sleep 0.1; done
"$CP" registration-token --alias bench | "$R" register --control-url "$url" --registration-token-stdin --data-dir "$tmp/data" >/dev/null
"$R" daemon --config "$tmp/data/config.json" >"$tmp/daemon.log" 2>&1 &
daemon=$!
pids+=($daemon)
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
for _ in $(seq 100); do [ "$(api "$url/v1/diagnostics" | field "['runnersConnected']")" = 1 ] && break; sleep 0.1; done
runner_id=$(field "['runnerId']" <"$tmp/data/config.json")

launch() { # count command-line: prints the new sessions' ids, one request after the other from one process
  python3 - "$url" "$token" "$runner_id" "$HOME" "$@" <<'PY'
import json, sys, urllib.request
url, token, runner, cwd, count, line = sys.argv[1:7]
for _ in range(int(count)):
    body = json.dumps({"runnerId": runner, "adapter": "shell", "command": "sh", "args": ["-c", line], "cwd": cwd}).encode()
    req = urllib.request.Request(url + "/v1/sessions", data=body, method="POST",
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        print(json.load(r)["id"])
PY
}
# Counted from the supervisors' own status files: the quickest sign that an agent runs.
running() { cat "$tmp"/data/sessions/*/status.json 2>/dev/null | grep -o '"state":"running"' | wc -l; }
wait_running() { # count
  for _ in $(seq 600); do [ "$(running)" -ge "$1" ] && return 0; sleep 0.5; done
  echo "only $(running) of $1 sessions running after 5 minutes" >&2
  exit 1
}
tmux_pid() { tmux -L mavo display-message -p '#{pid}'; }
# CPU of the daemon and of tmux over one phase, and their memory at its end.
measure() { # label
  local d0 t0 tp
  tp=$(tmux_pid)
  d0=$(cpu_ticks "$daemon"); t0=$(cpu_ticks "$tp")
  sleep "$PHASE"
  daemon_cpu=$(echo "($(cpu_ticks "$daemon") - $d0) / $PHASE" | bc -l)
  tmux_cpu=$(echo "($(cpu_ticks "$tp") - $t0) / $PHASE" | bc -l)
  daemon_mib=$(echo "$(rss_kib "$daemon") / 1024" | bc -l)
  tmux_mib=$(echo "$(rss_kib "$tp") / 1024" | bc -l)
  # Supervisors share their code pages: count each page once (proportional set size).
  sup_mib=$(for p in $(pgrep -f -- "supervise --session-dir $tmp/"); do awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null; done |
    awk '{s += $1} END {printf "%.1f", s / 1024}')
  printf '%s: daemon %.2f %% of a core, %.1f MiB | tmux server %.2f %%, %.1f MiB | supervisors %s MiB (proportional)\n' \
    "$1" "$daemon_cpu" "$daemon_mib" "$tmux_cpu" "$tmux_mib" "$sup_mib"
}

t0=$(date +%s)
launch "$IDLE" 'exec sleep 100000' >/dev/null
echo "$IDLE launches asked for in $(($(date +%s) - t0)) s"
wait_running "$IDLE"
echo "$IDLE idle sessions running after $(($(date +%s) - t0)) s"
sleep 5  # the launches' own work settles
measure "$IDLE idle sessions"
bench_line "daemon CPU, $IDLE idle sessions" "$(printf %.2f "$daemon_cpu")" "% of a core" "tmux server, same sessions" "$(printf %.2f "$tmux_cpu")" "< 2"
bench_line "daemon memory, $IDLE idle sessions" "$(printf %.1f "$daemon_mib")" "MiB" "tmux server, same sessions" "$(printf %.1f "$tmux_mib")" "<= 24"
bench_line "supervisors' memory together, $IDLE idle sessions" "$sup_mib" "MiB" "" "" "" "proportional set size"

mapfile -t busy < <(launch "$BUSY" 'while :; do ls -la /usr/lib | head -100; sleep 0.1; done')
wait_running $((IDLE + BUSY))
node --experimental-websocket --no-warnings bench/lib/attach.mjs "$url" "$token" $((PHASE + 3)) "${busy[@]}" &
attach=$!
pids+=($attach)
sleep 3
measure "$IDLE idle + $BUSY busy sessions, a client attached to each busy one"
wait "$attach" || true
bench_line "daemon CPU, $IDLE idle + $BUSY busy sessions streaming" "$(printf %.2f "$daemon_cpu")" "% of a core" "tmux server, same sessions" "$(printf %.2f "$tmux_cpu")" ""
bench_line "daemon memory, $IDLE idle + $BUSY busy sessions streaming" "$(printf %.1f "$daemon_mib")" "MiB" "tmux server, same sessions" "$(printf %.1f "$tmux_mib")" "<= 24"
