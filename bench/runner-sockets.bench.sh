#!/usr/bin/env bash
# The control plane holding many idle runner sockets (default 10,000; QUICK: 2,000): its memory beside the
# same server with none, its CPU while every runner heart-beats at the real rate beside the same sockets
# silent; then events per second one runner sustains, each stored and acknowledged. Loopback only: the
# runners are written straight into a fresh database so registering them costs nothing. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/bench.sh
B=${MAVO_BUILD_DIR:-$PWD/build}
CP=$B/control-plane/mavo-control-plane
N=${RUNNERS:-$([ -n "${QUICK:-}" ] && echo 2000 || echo 10000)}
PHASE=${PHASE_SECONDS:-$([ -n "${QUICK:-}" ] && echo 5 || echo 20)}
ulimit -n "$(ulimit -Hn)"
tmp=$(mktemp -d /tmp/mavo-sockets-bench.XXXXXX)
cp_pid=
cleanup() {
  if [ -n "$cp_pid" ]; then kill "$cp_pid" 2>/dev/null || true; wait "$cp_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
start_cp() {
  CONTROL_PLANE_HOST=127.0.0.1 CONTROL_PLANE_PORT=$port CONTROL_PLANE_TOKEN=$token CONTROL_PLANE_DATA_DIR=$tmp/cp \
    "$CP" >>"$tmp/cp.log" 2>&1 &
  cp_pid=$!
  for _ in $(seq 100); do
    curl -fsS --noproxy '*' -K <(printf 'header = "Authorization: Bearer %s"\n' "$token") "http://127.0.0.1:$port/v1/diagnostics" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the control plane did not come up: $(tail -3 "$tmp/cp.log")" >&2
  exit 1
}
stop_cp() { kill "$cp_pid"; wait "$cp_pid" 2>/dev/null || true; cp_pid=; }

start_cp  # creates the database
stop_cp
python3 - "$tmp/cp/control-plane.db" "$tmp/runners" "$N" <<'PY'
import hashlib, secrets, sqlite3, sys
db, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
c = sqlite3.connect(db)
now = "2026-01-01T00:00:00Z"
with open(out, "w") as f, c:
    for i in range(n + 1):  # the last one sends the events
        host, runner, cred = secrets.token_hex(16), secrets.token_hex(16), secrets.token_hex(32)
        c.execute("INSERT INTO hosts (id, alias, hostname, user, port, metadata, created_at) VALUES (?,?,?,?,?,?,?)",
                  (host, f"bench-{i}", f"bench-{i}.invalid", None, 22, "{}", now))
        c.execute("INSERT INTO runners (id, host_id, name, credential_hash, created_at) VALUES (?,?,?,?,?)",
                  (runner, host, f"bench-{i}", hashlib.sha256(cred.encode()).hexdigest(), now))
        f.write(f"{runner} {cred}\n")
PY
start_cp
echo "control plane $cp_pid on port $port, $N runners, phases of $PHASE s"
node bench/lib/runner-sockets.mjs "$port" "$cp_pid" "$tmp/runners" session_bench_events "$PHASE"
if grep -qi "error\|refused" "$tmp/cp.log"; then
  echo "control plane log (last lines):"
  tail -5 "$tmp/cp.log"
fi
