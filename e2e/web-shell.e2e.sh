#!/usr/bin/env bash
# The workspace interface in headless Chromium against the real control plane and a real runner daemon.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
need_programs "$cp_bin" "$runner_bin" /usr/bin/chromium
need_web_dist

tmp=$(mktemp -d /tmp/mavo-web-e2e.XXXXXX)
export TMUX_TMPDIR=$tmp/tmux
mkdir -p "$TMUX_TMPDIR"
cleanup() {
  # The runner's sessions live in its own tmux server under this TMUX_TMPDIR; end it with them.
  tmux -L mavo kill-server 2>/dev/null || true
  # supervisors of the test sessions may still be writing their last files: retry briefly
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$tmp" 2>/dev/null && break; sleep 0.5; done
}
trap cleanup EXIT

MAVO_CONTROL_PLANE=$cp_bin MAVO_RUNNER=$runner_bin MAVO_WEB_DIST=$root/web/dist MAVO_E2E_TMP=$tmp \
MAVO_SCREENSHOTS=$build/screenshots/web-shell \
  node web/e2e/shell.e2e.mjs || { status=$?; tail -n 30 "$tmp"/*.log >&2 || true; exit $status; }
