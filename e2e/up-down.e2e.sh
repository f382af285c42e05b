#!/usr/bin/env bash
# scripts/up, scripts/link and scripts/down against a fresh data folder and home: the settings it lists, a
# port already taken, the runner started without the control token and with its tmux server under its own
# data folder, and scripts/down stopping what scripts/up started while sessions live on until --all.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
need_programs "$cp_bin" "$runner_bin" /usr/bin/tmux /usr/bin/ss

tmp=$(mktemp -d /tmp/mavo-up-down-e2e.XXXXXX)
export HOME=$tmp/home MAVO_TEST_HOME=$tmp/home CONTROL_PLANE_DATA_DIR=$tmp/control-plane SHELL=/bin/bash
unset CONTROL_PLANE_TOKEN CONTROL_PLANE_HOST MAVO_RUNNER_DATA_DIR
mkdir -p "$HOME"
runner_dir=$HOME/.persistent-agent
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  scripts/down --all >/dev/null 2>&1 || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$tmp" 2>/dev/null && break; sleep 0.5; done
}
trap cleanup EXIT
fail() {
  echo "up-down e2e: $*" >&2
  tail -n 20 "$CONTROL_PLANE_DATA_DIR/control-plane.log" "$runner_dir/daemon.log" >&2 2>/dev/null || true
  exit 1
}
cmdline() { { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null || true; }
# A process that ended but waits to be reaped counts as gone.
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# --help lists the settings and succeeds.
help=$(scripts/up --help) || fail "--help exited with $?"
for setting in CONTROL_PLANE_PORT CONTROL_PLANE_DATA_DIR MAVO_RUNNER_DATA_DIR; do
  grep -q "$setting" <<<"$help" || fail "--help does not list $setting"
done

# A port someone else listens on: named with its program, nothing left behind.
busy=$(free_port)
python3 -c 'import socket,sys,time; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print(flush=True); time.sleep(600)' \
  "$busy" | { read -r _; cat >/dev/null; } &
for _ in $(seq 100); do
  holder=$(ss -ltnpH "sport = :$busy" | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2) || true
  [ -n "$holder" ] && break
  sleep 0.1
done
[ -n "$holder" ] || fail "the port holder did not start"
if out=$(CONTROL_PLANE_PORT=$busy scripts/up --build-dir "$build" 2>&1); then fail "started on a taken port: $out"; fi
grep -qF "127.0.0.1:$busy is already in use by python3 (pid $holder); set CONTROL_PLANE_PORT" <<<"$out" ||
  fail "taken port reported as: $out"
[ ! -e "$CONTROL_PLANE_DATA_DIR/control-plane.pid" ] || fail "a pid file was left for a control plane that never ran"
kill "$holder"
holder=

# Started on a port of its own: the link is the last thing printed, and scripts/link names that port even
# where nothing tells it the port.
port=$(free_port)
out=$(CONTROL_PLANE_PORT=$port scripts/up --build-dir "$build") || fail "scripts/up failed: $out"
link=$(grep -v '^ *$' <<<"$out" | tail -n 1 | sed 's/^ *//')
[[ $link == "http://127.0.0.1:$port/#token="* ]] || fail "last line printed: $link"
[ "$(scripts/link)" = "$link" ] || fail "scripts/link printed $(scripts/link), scripts/up $link"
token=$(cat "$CONTROL_PLANE_DATA_DIR/token")
cp_pid=$(cat "$CONTROL_PLANE_DATA_DIR/control-plane.pid")
daemon_pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$runner_dir/daemon-pid.json")
[[ $(cmdline "$daemon_pid") == *"mavo-runner daemon "* ]] || fail "no runner daemon at pid $daemon_pid"

# The runner never holds the control token, in its environment or anywhere in the process.
if tr '\0' '\n' <"/proc/$daemon_pid/environ" | grep -q -e CONTROL_PLANE -e "$token"; then
  fail "the runner daemon's environment holds the control plane's settings"
fi

# A session under tmux: its server's socket is in the runner's data folder, and it holds no token either.
api() {
  printf 'header = "Authorization: Bearer %s"\n' "$token" | curl -fsS -K - -H 'Content-Type: application/json' "$@"
}
base=http://127.0.0.1:$port
host=$(api "$base/v1/hosts" | python3 -c 'import json,sys; print(json.load(sys.stdin)["hosts"][0]["id"])')
runner=$(api "$base/v1/runners" | python3 -c 'import json,sys; print(json.load(sys.stdin)["runners"][0]["id"])')
launch=$(python3 -c 'import json,sys; print(json.dumps({"runnerId": sys.argv[1], "hostId": sys.argv[2], "adapter": "shell",
  "command": "sh", "args": ["-c", "env > \"$HOME/session-env\"; exec sleep 600"], "cwd": sys.argv[3],
  "name": "kept", "permissionPreset": "development", "tmux": True}))' "$runner" "$host" "$HOME")
session=$(api -d "$launch" "$base/v1/sessions" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
export TMUX_TMPDIR=$runner_dir/tmux
for _ in $(seq 200); do
  [ -s "$HOME/session-env" ] && tmux -L mavo has-session 2>/dev/null && break
  sleep 0.1
done
[ -S "$runner_dir/tmux/tmux-$(id -u)/mavo" ] || fail "no tmux socket under $runner_dir/tmux"
tmux -L mavo has-session 2>/dev/null || fail "the session is not in the runner's own tmux server"
if grep -q -e CONTROL_PLANE -e "$token" "$HOME/session-env"; then fail "the session's environment holds the control token"; fi
supervisor=
for p in /proc/[0-9]*; do
  [[ $(cmdline "${p#/proc/}") == *"supervise --session-dir $runner_dir/sessions/$session"* ]] && supervisor=${p#/proc/}
done
[ -n "$supervisor" ] || fail "no supervisor for $session"

# scripts/down stops the control plane and the daemon; the session lives on under its supervisor.
scripts/down >/dev/null || fail "scripts/down failed"
for pid in "$cp_pid" "$daemon_pid"; do
  ! alive "$pid" || fail "pid $pid ($(cmdline "$pid")) still runs after scripts/down"
done
[ ! -e "$CONTROL_PLANE_DATA_DIR/control-plane.pid" ] || fail "scripts/down left the pid file"
alive "$supervisor" || fail "scripts/down stopped the session's supervisor"
tmux -L mavo has-session 2>/dev/null || fail "scripts/down ended the session"

# Up again, then down --all: the session, its supervisor and the tmux server go too.
CONTROL_PLANE_PORT=$port scripts/up --build-dir "$build" >/dev/null || fail "scripts/up failed the second time"
scripts/down --all >/dev/null || fail "scripts/down --all failed"
! alive "$supervisor" || fail "the supervisor still runs after scripts/down --all"
! tmux -L mavo has-session 2>/dev/null || fail "the tmux server still runs after scripts/down --all"
echo "up-down e2e: ok"
