# Sourced by the fault tests (fault/*.fault.sh): a control plane on a free loopback port with its own data
# directory, one runner registered with its own data directory and tmux socket, its daemon, sessions that keep
# writing events, the event oracle, and cleanup that ends every process it started by PID.
# shellcheck source=../../e2e/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../e2e/lib/common.sh"
fault_lib=$root/fault/lib
need_programs "$cp_bin" "$runner_bin"

# Owned by this file: the test's processes and where they keep their state.
fault_name=
tmp=
pids=()          # every background process started here, ended in fault_cleanup
cp_pid=
daemon_pid=
churn_pid=
cp_port=
cp_token=
cp_url=
runner_dir=
runner_id=
session_ids=()
session_dirs=()

# fault_init NAME: a fresh temporary tree that holds everything (home, tmux, temporary files) and the cleanup trap.
fault_init() {
  fault_name=$1
  # Short, so session control sockets fit the unix socket path limit where possible.
  tmp=$(mktemp -d "/tmp/mf-$fault_name.XXXXXX")
  mkdir -p "$tmp/home" "$tmp/tmux" "$tmp/t"
  chmod 700 "$tmp/tmux"
  export HOME=$tmp/home MAVO_TEST_HOME=$tmp/home TMUX_TMPDIR=$tmp/tmux TMPDIR=$tmp/t
  export CONTROL_PLANE_DATA_DIR=$tmp/cp
  unset TMUX http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
  cp_port=$(free_port)
  cp_token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  cp_url=http://127.0.0.1:$cp_port
  trap fault_cleanup EXIT
  trap 'exit 130' INT TERM
}

log() { echo "[$fault_name $(date +%T)] $*"; }

fail() {
  echo "FAIL: $*" >&2
  tail -n 20 "$tmp/cp.log" "$tmp/daemon.log" "$runner_dir/runner.log" 2>/dev/null >&2 || true
  exit 1
}

# waitfor SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.1 s until it succeeds or fails the test.
waitfor() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || fail "$what (after ${limit} s)"
    sleep 0.1
  done
}

api() { curl -fsS --max-time 10 --noproxy '*' -K <(printf 'header = "Authorization: Bearer %s"\n' "$cp_token") -H 'Content-Type: application/json' "$@"; }
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
cp_up() { api "$cp_url/v1/diagnostics" >/dev/null; }

# Starts (or starts again after a kill) the control plane on the same port, token and data directory.
cp_start() {
  CONTROL_PLANE_HOST=127.0.0.1 CONTROL_PLANE_PORT=$cp_port CONTROL_PLANE_TOKEN=$cp_token "$cp_bin" >>"$tmp/cp.log" 2>&1 &
  cp_pid=$!
  pids+=("$cp_pid")
  waitfor 20 "control plane answers" cp_up
}

cp_db() { echo "$tmp/cp/control-plane.db"; }

# kill_wait PID [SIGNAL]: signals one of our processes and reaps it.
kill_wait() {
  kill "-${2:-TERM}" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Registers the runner (data directory $tmp/runner) and names its id in runner_id.
runner_register() {
  runner_dir=$tmp/runner
  local regtoken
  regtoken=$("$cp_bin" registration-token --alias "fault-$fault_name" --hostname localhost)
  printf '%s\n' "$regtoken" | "$runner_bin" register --control-url "$cp_url/" --registration-token-stdin \
    --data-dir "$runner_dir" >>"$tmp/register.log" 2>&1 || fail "runner registration"
  runner_id=$(field "['runnerId']" <"$runner_dir/config.json")
}

# Polled often, so read without starting an interpreter.
daemon_connected() { api "$cp_url/v1/diagnostics" | grep -q '"runnersConnected":1[,}]'; }

daemon_start() {
  "$runner_bin" daemon --config "$runner_dir/config.json" >>"$tmp/daemon.log" 2>&1 &
  daemon_pid=$!
  pids+=("$daemon_pid")
}

# sessions_start N: N sessions whose agent is a long sleep (no tmux: cheap to restart), all running.
sessions_start() {
  local n=$1 i sid
  for i in $(seq "$n"); do
    sid=$(api -X POST "$cp_url/v1/sessions" -d "{\"runnerId\":\"$runner_id\",\"adapter\":\"shell\",\"command\":\"sleep\",\"args\":[\"3600\"],\"cwd\":\"$HOME\",\"tmux\":false,\"name\":\"f$i\"}" |
      field "['id']") || fail "session $i launch"
    session_ids+=("$sid")
    session_dirs+=("$runner_dir/sessions/$sid")
  done
  local d
  for d in "${session_dirs[@]}"; do
    waitfor 30 "session $(basename "$d") runs" grep -q '"state":"running"' "$d/status.json"
  done
}

# Sessions write events (through their control sockets, not the daemon) until churn_stop.
churn_start() {
  rm -f "$tmp/churn.stop"
  python3 "$fault_lib/churn.py" run "${session_dirs[@]}" --until "$tmp/churn.stop" --interval "${1:-0.05}" \
    2>>"$tmp/churn.log" &
  churn_pid=$!
  pids+=("$churn_pid")
}

churn_stop() {
  [ -n "$churn_pid" ] || return 0
  touch "$tmp/churn.stop"
  wait "$churn_pid" 2>/dev/null || true
  churn_pid=
}

# oracle [FIGURE=N...]: compares the database with every session's events.jsonl and prints the @fault line.
oracle() {
  local args=() f
  for f in "$@"; do args+=(--figure "$f"); done
  python3 "$fault_lib/oracle.py" --db "$(cp_db)" --runner-dir "$runner_dir" --test "$fault_name" \
    --wait "${ORACLE_WAIT:-60}" "${args[@]}"
}

# random_pause LOW HIGH: a random number of milliseconds in [LOW, HIGH), written as seconds for sleep.
random_pause() {
  local ms=$(($1 + (RANDOM * 32768 + RANDOM) % ($2 - $1)))
  printf '%d.%03d\n' $((ms / 1000)) $((ms % 1000))
}

fault_cleanup() {
  local status=$?
  set +e
  churn_stop
  [ ${#session_dirs[@]} -eq 0 ] || python3 "$fault_lib/churn.py" kill "${session_dirs[@]}"
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  # Supervisors outlive the daemon by design; ours are the ones serving a session under this test's tree.
  for p in $(pgrep -f -- "supervise --session-dir $tmp/"); do kill "$p" 2>/dev/null; done
  TMUX_TMPDIR=$tmp/tmux tmux -L mavo kill-server 2>/dev/null
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [ "$status" -ne 0 ] || [ -n "${FAULT_KEEP:-}" ]; then
    echo "fault $fault_name: logs kept in $tmp" >&2
    fault_keep_hook
  else
    fault_drop_tree
  fi
  return "$status"
}

# Tests that mount something under $tmp replace these to unmount first.
fault_keep_hook() { :; }
fault_drop_tree() { rm -rf "$tmp"; }
