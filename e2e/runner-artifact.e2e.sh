#!/usr/bin/env bash
# The runner copied to other machines: scripts/build-runner-artifact makes it static, and from an otherwise
# empty root (the binary and a few files under /etc) it registers and connects to the real control plane by
# host name (/etc/hosts in that root) over TLS (the CA from that root's certificate bundle).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${MAVO_BUILD_DIR:-$PWD/build}
CP=$B/control-plane/mavo-control-plane
if [ ! -x "$CP" ]; then
  echo "skip: mavo-control-plane is not built"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "skip: a chroot needs root"
  exit 0
fi
fail() {
  echo "FAIL: $*" >&2
  tail -n 20 "$tmp"/*.log 2>/dev/null >&2 || true
  exit 1
}

art=$B/runner-artifact
started=$(date +%s)
scripts/build-runner-artifact "$art"
echo "ok: artifact built in $(($(date +%s) - started)) s (incremental)"
A=$art/mavo-runner
file -b "$A" | grep -q 'statically linked' || fail "file does not call $A statically linked: $(file -b "$A")"
if ldd "$A" >/dev/null 2>&1; then fail "ldd lists shared libraries for $A: $(ldd "$A")"; fi
(cd "$art" && sha256sum --quiet -c mavo-runner.sha256) || fail "the checksum does not match the artifact"
echo "ok: file says statically linked, ldd finds no dynamic section, the checksum matches"

tmp=$(mktemp -d /tmp/mavo-artifact-e2e.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
tls_port=$(free_port)
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
url=http://127.0.0.1:$port
export CONTROL_PLANE_DATA_DIR=$tmp/cp
CONTROL_PLANE_HOST=127.0.0.1 CONTROL_PLANE_PORT=$port CONTROL_PLANE_TOKEN=$token "$CP" >"$tmp/cp.log" 2>&1 &
pids+=($!)
# The control token travels in a header read from standard input, never on a command line.
api() { printf 'header = "Authorization: Bearer %s"\n' "$token" | curl -fsS --noproxy '*' -K - "$@"; }
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
for _ in $(seq 100); do api "$url/v1/diagnostics" >/dev/null 2>&1 && break; sleep 0.1; done
api "$url/v1/diagnostics" >/dev/null || fail "the control plane did not start"

# A throwaway CA and a certificate for the name the runner will use; TLS ends in a small relay in front of
# the control plane.
c=$tmp/certs
mkdir -p "$c"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$c/ca.key" -out "$c/ca.crt" \
  -days 2 -subj "/CN=mavo e2e CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$c/srv.key" -out "$c/srv.csr" \
  -subj "/CN=mavo-cp.test" 2>/dev/null
printf 'subjectAltName=DNS:mavo-cp.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$c/ext"
openssl x509 -req -in "$c/srv.csr" -CA "$c/ca.crt" -CAkey "$c/ca.key" -CAcreateserial -out "$c/srv.crt" \
  -days 2 -extfile "$c/ext" 2>/dev/null
python3 e2e/lib/tls_forward.py "$c/srv.crt" "$c/srv.key" "$tls_port" "$port" >"$tmp/tls.out" 2>"$tmp/tls.log" &
pids+=($!)
for _ in $(seq 50); do grep -q ready "$tmp/tls.out" 2>/dev/null && break; sleep 0.1; done

# The root: the binary, and under /etc only what name look-up and TLS read. No /proc, /dev, /lib or /usr.
root=$tmp/root
mkdir -p "$root/etc/ssl/certs"
cp "$A" "$root/mavo-runner"
printf 'hosts: files dns\npasswd: files\n' >"$root/etc/nsswitch.conf"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$root/etc/resolv.conf"
printf '127.0.0.1 localhost\n' >"$root/etc/hosts"
in_root() { env -i HOME=/ /usr/sbin/chroot "$root" /mavo-runner "$@"; }
control=https://mavo-cp.test:$tls_port
register() {
  "$CP" registration-token --alias artifact-box --hostname localhost |
    in_root register --control-url "$control" --registration-token-stdin --data-dir /data --name artifact-box
}

# Without the name in the root's /etc/hosts the runner cannot find the control plane: the name is resolved
# there and nowhere else.
if register >"$tmp/noname.out" 2>&1; then fail "registered without a hosts entry"; fi
grep -q "^mavo-runner: register runner: dial tcp mavo-cp.test:$tls_port: " "$tmp/noname.out" ||
  fail "unexpected error without a hosts entry: $(cat "$tmp/noname.out")"
echo "ok: without the hosts entry: $(cat "$tmp/noname.out")"
printf '127.0.0.1 localhost\n127.0.0.1 mavo-cp.test\n' >"$root/etc/hosts"

# Without a certificate bundle in the root, the control plane's certificate is refused.
if register >"$tmp/noca.out" 2>&1; then fail "registered without a CA bundle"; fi
grep -q "certificate verify failed" "$tmp/noca.out" || fail "unexpected error without a CA: $(cat "$tmp/noca.out")"
echo "ok: without a CA bundle: $(cat "$tmp/noca.out")"
cp "$c/ca.crt" "$root/etc/ssl/certs/ca-certificates.crt"

register >"$tmp/register.out" 2>&1 || fail "register in the empty root: $(cat "$tmp/register.out")"
grep -q "^registered runner " "$tmp/register.out" || fail "$(cat "$tmp/register.out")"
echo "ok: $(head -1 "$tmp/register.out") from the empty root"

env -i HOME=/ /usr/sbin/chroot "$root" /mavo-runner daemon --config /data/config.json >"$tmp/daemon.log" 2>&1 &
daemon=$!
pids+=($daemon)
connected() { [ "$(api "$url/v1/diagnostics" | field "['runnersConnected']")" = 1 ]; }
for _ in $(seq 200); do connected && break; sleep 0.1; done
connected || fail "the control plane does not report the runner connected; runner log: $(tail -5 "$root/data/runner.log" 2>/dev/null)"
runner_id=$(field "['runnerId']" <"$root/data/config.json")
api "$url/v1/runners" | python3 -c '
import json, sys
runners = json.load(sys.stdin)["runners"]
sys.exit(0 if any(r.get("id") == sys.argv[1] and r.get("status") == "connected" for r in runners) else 1)' \
  "$runner_id" || fail "runner $runner_id is not listed as connected: $(api "$url/v1/runners")"
echo "ok: the daemon in the empty root connected over wss by host name (runner $runner_id)"

kill -TERM "$daemon"
for _ in $(seq 20); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$daemon" 2>/dev/null; then fail "the daemon did not stop within 2 s of SIGTERM"; fi
wait "$daemon" || fail "the daemon exited with status $? after SIGTERM"
echo "ok: the daemon stopped on SIGTERM"
