#!/usr/bin/env bash
# The update notices in headless Chromium against the real control plane, with screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${MAVO_BUILD_DIR:-$root/build}
cp_bin=$build/control-plane/mavo-control-plane
for bin in "$cp_bin" /usr/bin/chromium; do
  [ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
done
[ -f web/dist/index.html ] || (cd web && npm run --silent build)

tmp=$(mktemp -d /tmp/mavo-updates-e2e.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
MAVO_CONTROL_PLANE=$cp_bin MAVO_WEB_DIST=$root/web/dist MAVO_E2E_TMP=$tmp MAVO_SCREENSHOTS=$build/screenshots/updates \
  node web/e2e/updates.e2e.mjs || { status=$?; tail -n 30 "$tmp"/*.log >&2 || true; exit $status; }
