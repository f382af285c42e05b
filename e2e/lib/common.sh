# Sourced first by the browser tests (e2e/*.e2e.sh): work from the project root, and name the build and the
# programs in it (MAVO_BUILD_DIR, default build/).
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$PWD
build=${MAVO_BUILD_DIR:-$root/build}
cp_bin=$build/control-plane/mavo-control-plane
runner_bin=$build/runner/mavo-runner

# Stops the test, naming what is missing, unless every program given is there.
need_programs() {
  local bin
  for bin in "$@"; do
    [ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
  done
}

# The built interface the control plane serves, built once when it is missing.
need_web_dist() {
  [ -f web/dist/index.html ] || (cd web && npm run --silent build)
}

# A TCP port free on loopback right now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
