#!/usr/bin/env bash
# Keystroke-to-echo latency through the whole terminal path (client socket -> control plane -> runner ->
# supervisor -> pseudo-terminal running cat -> raw.log -> stream -> client), beside, in the same run, a bare
# client-socket round trip through the control plane (the floor) and `ssh -tt` to a loopback sshd running
# cat (the path people use today; only when sshd can be started here, which needs root), and the same
# keystrokes typed into xterm.js in headless Chromium (onData to the render that shows the echo).
# Prints p50/p95/p99 over N keystrokes (default 1000), then the rate of `cat` of a BULK_MIB (default 64) MiB
# file through the same paths and on a bare pseudo-terminal, how many of its bytes arrived, and with tmux the
# time from the command's end until its final screen reached the client. Ends with "@bench" lines. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${MAVO_BUILD_DIR:-$PWD/build}
CP=$B/control-plane/mavo-control-plane
R=$B/runner/mavo-runner
N=${N:-1000}
BULK_MIB=${BULK_MIB:-64}
tmp=$(mktemp -d)
pids=()
cleanup() {
  # The sessions' tmux server is this run's own (TMUX_TMPDIR below); it ends with the run.
  TMUX_TMPDIR=$tmp/tmux tmux -L mavo kill-server 2>/dev/null || true
  # Supervisors outlive their daemon by design: end this run's ones by their pids.
  for p in $(pgrep -f -- "supervise --session-dir $tmp/" || true); do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${made_user:-}" ]; then userdel -r mavobench >/dev/null 2>&1 || true; fi
  rm -rf "$tmp" "${bulk_dir:-}"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/t" "$tmp/tmux"
export TMUX_TMPDIR=$tmp/tmux
export BENCH_RESULTS=$tmp/results.jsonl
: >"$BENCH_RESULTS"
export HOME=$tmp/home MAVO_TEST_HOME=$tmp/home TMPDIR=$tmp/t CONTROL_PLANE_DATA_DIR=$tmp/cp
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(freeport)
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
url=http://127.0.0.1:$port
CONTROL_PLANE_HOST=127.0.0.1 CONTROL_PLANE_PORT=$port CONTROL_PLANE_TOKEN=$token "$CP" >"$tmp/cp.log" 2>&1 &
pids+=($!)
api() { curl -fsS --noproxy '*' -K <(printf 'header = "Authorization: Bearer %s"\n' "$token") -H 'Content-Type: application/json' "$@"; }
for _ in $(seq 100); do api "$url/v1/diagnostics" >/dev/null 2>&1 && break; sleep 0.1; done
"$CP" registration-token --alias bench | "$R" register --control-url "$url" --registration-token-stdin --data-dir "$tmp/data" >/dev/null
"$R" daemon --config "$tmp/data/config.json" >"$tmp/daemon.log" 2>&1 &
pids+=($!)
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
for _ in $(seq 100); do [ "$(api "$url/v1/diagnostics" | field "['runnersConnected']")" = 1 ] && break; sleep 0.1; done
runner_id=$(field "['runnerId']" <"$tmp/data/config.json")
sid=$(api -X POST "$url/v1/sessions" -d "{\"runnerId\":\"$runner_id\",\"adapter\":\"shell\",\"command\":\"cat\",\"cwd\":\"$HOME\",\"tmux\":false}" | field "['id']")
for _ in $(seq 100); do [ -s "$tmp/data/sessions/$sid/raw.log" ] && break; sleep 0.1; done

node=(node --experimental-websocket --no-warnings bench/lib/keystrokes.mjs)
echo "keystroke to echo, $N keystrokes each:"
"${node[@]}" floor "$url" "$token" "$N"
"${node[@]}" runner "$url" "$token" "$sid" "$N"

# BULK_MIB=0 leaves the bulk comparison out.
if [ "$BULK_MIB" -gt 0 ]; then
  # Text (base64 lines) so the terminal passes it through unchanged but for line endings; readable by the
  # ssh account too.
  bulk_dir=$(mktemp -d -p /tmp)  # outside $tmp, which only its owner may enter
  chmod 755 "$bulk_dir"
  head -c $((BULK_MIB * 3 / 4 * 1024 * 1024)) /dev/urandom | base64 >"$bulk_dir/bulk.txt"
  chmod 644 "$bulk_dir/bulk.txt"
  # What a terminal delivers of it: every line end becomes CR LF; the end mark's line is not counted.
  bulk_sent=$(( $(stat -c %s "$bulk_dir/bulk.txt") + $(wc -l <"$bulk_dir/bulk.txt") + 17 ))  # + "MAVO-BULK-BEGIN\r\n"
  # Quoted halves, so a notice that repeats the command line cannot be taken for the marks.
  # The command starts once the client has attached (it creates the go file), however long that takes.
  wait_go() { echo "while [ ! -e $1 ]; do sleep 0.05; done"; }
  bulk_cmd="$(wait_go "$tmp/t/bulk-go"); echo MAVO-BULK-'BEGIN'; cat $bulk_dir/bulk.txt; echo MAVO-BULK-'END'"
  bulk_sid=$(api -X POST "$url/v1/sessions" -d "{\"runnerId\":\"$runner_id\",\"adapter\":\"shell\",\"command\":\"sh\",\"args\":[\"-c\",\"$bulk_cmd\"],\"cwd\":\"$HOME\",\"tmux\":false}" | field "['id']")
  echo "bulk output, $(($(stat -c %s "$bulk_dir/bulk.txt") / 1024 / 1024)) MiB of text:"
  "${node[@]}" bulk-runner "$url" "$token" "$bulk_sid" "$tmp/t/bulk-go" || true
  "${node[@]}" bulk-pty "echo MAVO-BULK-'BEGIN'; cat $bulk_dir/bulk.txt; echo MAVO-BULK-'END'" || true
  if command -v tmux >/dev/null; then
    # With tmux the client gets redrawn screens, not every byte: what counts is how soon the last one shows.
    ended=$tmp/t/bulk-ended tmux_go=$tmp/t/tmux-go
    tmux_cmd="$(wait_go "$tmp/t/tmux-go"); echo MAVO-BULK-'BEGIN'; cat $bulk_dir/bulk.txt; date +%s%3N >$ended; echo MAVO-BULK-'END'; sleep 5"
    tmux_sid=$(api -X POST "$url/v1/sessions" -d "{\"runnerId\":\"$runner_id\",\"adapter\":\"shell\",\"command\":\"sh\",\"args\":[\"-c\",\"$tmux_cmd\"],\"cwd\":\"$HOME\",\"tmux\":true}" | field "['id']")
    "${node[@]}" screen-runner "$url" "$token" "$tmux_sid" "$ended" "$tmux_go" || true
  fi
fi

if [ "$(id -u)" = 0 ] && [ -x /usr/sbin/sshd ]; then
  S=$tmp/ssh
  mkdir -p "$S" && chmod 700 "$S"
  id mavobench >/dev/null 2>&1 || { useradd -m -s /bin/bash mavobench && usermod -p '*' mavobench && made_user=1; }
  ssh-keygen -q -t ed25519 -N '' -f "$S/host" && ssh-keygen -q -t ed25519 -N '' -f "$S/client"
  install -d -m700 -o mavobench -g mavobench ~mavobench/.ssh
  install -m600 -o mavobench -g mavobench "$S/client.pub" ~mavobench/.ssh/authorized_keys
  install -d -m755 /run/sshd
  sport=$(freeport)
  printf '%s\n' "Port $sport" "ListenAddress 127.0.0.1" "HostKey $S/host" "PidFile $S/sshd.pid" "PubkeyAuthentication yes" \
    "PasswordAuthentication no" "KbdInteractiveAuthentication no" "UsePAM no" "AllowUsers mavobench" >"$S/sshd_config"
  /usr/sbin/sshd -D -e -f "$S/sshd_config" 2>"$S/sshd.log" &
  pids+=($!)
  sleep 0.5
  "${node[@]}" ssh "$N" -- -p "$sport" -i "$S/client" -o IdentitiesOnly=yes -o UserKnownHostsFile=/dev/null \
    -o StrictHostKeyChecking=no -o LogLevel=ERROR mavobench@127.0.0.1
  [ "$BULK_MIB" -gt 0 ] && BULK_TIMEOUT=120 "${node[@]}" bulk-ssh "echo MAVO-BULK-'BEGIN'; cat $bulk_dir/bulk.txt; echo MAVO-BULK-'END'" -- -p "$sport" -i "$S/client" -o IdentitiesOnly=yes \
    -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR mavobench@127.0.0.1
else
  echo "ssh -tt baseline skipped: needs root and /usr/sbin/sshd"
fi
echo "keystroke to screen in the browser, the same cat session:"
if [ -x /usr/bin/chromium ] && [ -f web/dist/index.html ] && [ -d web/node_modules/playwright-core ]; then
  node web/e2e/bench-keystroke.mjs "$url" "$token" "$sid" "${BROWSER_N:-300}" "$tmp/chromium"
else
  echo "  browser keystroke-to-screen skipped: needs /usr/bin/chromium, web/dist and web/node_modules"
fi

# One "@bench" line per figure, each beside its baseline from this run.
python3 - "$BENCH_RESULTS" "${bulk_sent:-0}" <<'PY'
import json, sys
r = {}
for line in open(sys.argv[1]):
    d = json.loads(line)
    r[d["key"]] = d
sent = int(sys.argv[2])
def line(figure, ours, unit, base_name=None, base=None, target=None, note=None):
    if ours is None:
        return
    j = {"figure": figure, "ours": round(ours, 2), "unit": unit, "baselineName": base_name,
         "baseline": None if base is None else round(base, 2), "target": target}
    if note:
        j["note"] = note
    print("@bench " + json.dumps(j))
g = lambda k, f: r.get(k, {}).get(f)
line("keystroke echo p50, whole path", g("echo-mavo", "p50"), "ms", "ssh -tt", g("echo-ssh", "p50"), None,
     "the 40 ms tail poll sets it")
line("keystroke echo p99, whole path", g("echo-mavo", "p99"), "ms", "ssh -tt", g("echo-ssh", "p99"))
line("whole-path throughput, no tmux", g("bulk-mavo", "rate"), "MiB/s", "ssh -tt", g("bulk-ssh", "rate"), ">= 0.5x baseline")
line("whole-path throughput vs a raw pseudo-terminal, no tmux", g("bulk-mavo", "rate"), "MiB/s", "raw pseudo-terminal",
     g("bulk-pty", "rate"))
if sent:
    mib = lambda b: None if b is None else b / 1048576
    resets = g("bulk-mavo", "resets")
    line("bytes received of a 64 MiB cat, no tmux", mib(g("bulk-mavo", "bytes")), "MiB", "bytes sent", mib(sent),
         "= baseline", None if resets is None else f"{resets} restarts of the stream")
    line("bytes received of a 64 MiB cat, ssh -tt", mib(g("bulk-ssh", "bytes")), "MiB", "bytes sent", mib(sent), "= baseline")
line("final screen after the command's end, with tmux", g("screen-tmux", "ms"), "ms", None, None, "<= 1000")
PY
