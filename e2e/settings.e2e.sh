#!/usr/bin/env bash
# The settings page in headless Chromium against the real control plane, with GitHub played by a loopback
# stand-in. The interface is built once more with repository access switched on, into a temporary directory.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
need_programs "$cp_bin" /usr/bin/chromium

tmp=$(mktemp -d /tmp/mavo-settings-e2e.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
(cd web && UI_GITHUB_REPOSITORY_ACCESS=on ./node_modules/.bin/vite build --logLevel error --outDir "$tmp/web" --emptyOutDir)

MAVO_CONTROL_PLANE=$cp_bin MAVO_WEB_DIST=$tmp/web MAVO_E2E_TMP=$tmp MAVO_SCREENSHOTS=$build/screenshots/settings \
  node web/e2e/settings.e2e.mjs || { status=$?; tail -n 30 "$tmp"/*.log >&2 || true; exit $status; }
