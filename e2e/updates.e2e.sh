#!/usr/bin/env bash
# The update notices in headless Chromium against the real control plane, with screenshots.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
need_programs "$cp_bin" /usr/bin/chromium
need_web_dist

tmp=$(mktemp -d /tmp/mavo-updates-e2e.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
MAVO_CONTROL_PLANE=$cp_bin MAVO_WEB_DIST=$root/web/dist MAVO_E2E_TMP=$tmp MAVO_SCREENSHOTS=$build/screenshots/updates \
  node web/e2e/updates.e2e.mjs || { status=$?; tail -n 30 "$tmp"/*.log >&2 || true; exit $status; }
