#!/usr/bin/env bash
# The layout in headless Chromium at widths from 360 to 2560 px against the real control plane and a runner
# on a machine with many listening ports, and a wrong token in the link followed by the right one.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
need_programs "$cp_bin" "$runner_bin" /usr/bin/chromium /usr/bin/tmux
need_web_dist

tmp=$(mktemp -d /tmp/mavo-layout-e2e.XXXXXX)
export TMUX_TMPDIR=$tmp/tmux
mkdir -p "$TMUX_TMPDIR"
cleanup() {
  tmux -L mavo kill-server 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$tmp" 2>/dev/null && break; sleep 0.5; done
}
trap cleanup EXIT

MAVO_CONTROL_PLANE=$cp_bin MAVO_RUNNER=$runner_bin MAVO_WEB_DIST=$root/web/dist MAVO_E2E_TMP=$tmp \
MAVO_SCREENSHOTS=$build/screens \
  node web/e2e/layout.e2e.mjs || { status=$?; tail -n 30 "$tmp"/*.log >&2 || true; exit $status; }
