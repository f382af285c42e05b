#!/usr/bin/env bash
# A 100 MiB cat in one terminal tab while another tab in the same page stays live, in headless Chromium
# against the real control plane and a real runner daemon: the page's client socket must survive it.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
need_programs "$cp_bin" "$runner_bin" /usr/bin/chromium /usr/bin/tmux
need_web_dist

tmp=$(mktemp -d /tmp/mavo-busy-terminal-e2e.XXXXXX)
export TMUX_TMPDIR=$tmp/tmux
mkdir -p "$TMUX_TMPDIR"
cleanup() {
  # The runner's sessions live in its own tmux server under this TMUX_TMPDIR; end it with them.
  tmux -L mavo kill-server 2>/dev/null || true
  # The sessions' supervisors write their last state as tmux goes away; retry until they are done.
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$tmp" 2>/dev/null && break; sleep 0.5; done
  [ ! -e "$tmp" ] || echo "could not remove $tmp" >&2
}
trap cleanup EXIT

# The script bounds itself and ends its own processes; this outer limit only guards against a hung node.
MAVO_CONTROL_PLANE=$cp_bin MAVO_RUNNER=$runner_bin MAVO_WEB_DIST=$root/web/dist MAVO_E2E_TMP=$tmp \
MAVO_SCREENSHOTS=$root/build/screenshots/busy-terminal \
  timeout --kill-after=10 480 node web/e2e/busy-terminal.e2e.mjs || { status=$?; tail -n 30 "$tmp"/*.log >&2 || true; exit $status; }
