#!/usr/bin/env bash
# The interface's production bundle (raw and gzip) and its time to first render in headless Chromium
# against a local control plane, each beside a bare React page built and served the same way in this run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/bench.sh
root=$PWD
build=${MAVO_BUILD_DIR:-$root/build}
tmp=$(mktemp -d /tmp/mavo-web-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# bench/run has built it already.
[ -n "${MAVO_WEB_BUILT:-}" ] || (cd web && npm run --silent build >/dev/null)

# The baseline: the smallest React page, built by the same Vite.
mkdir -p "$tmp/baseline/src"
ln -s "$root/web/node_modules" "$tmp/baseline/node_modules"
cat > "$tmp/baseline/index.html" <<'HTML'
<!doctype html><html><head><meta charset="UTF-8"><title>baseline</title></head>
<body><div id="root"></div><script type="module" src="/src/main.js"></script></body></html>
HTML
cat > "$tmp/baseline/src/main.js" <<'JS'
import { createElement } from 'react';
import { createRoot } from 'react-dom/client';
createRoot(document.getElementById('root')).render(createElement('p', { id: 'ready' }, 'ready'));
JS
echo 'export default {};' > "$tmp/baseline/vite.config.mjs"
(cd "$tmp/baseline" && "$root/web/node_modules/.bin/vite" build --outDir dist --emptyOutDir --logLevel error >/dev/null)

sizes() { # dir, label
  local dir=$1 label=$2 entry_raw=0 entry_gz=0 all_raw=0 all_gz=0 f raw gz
  local entries
  entries=$(grep -oE '/assets/[^"]+\.(js|css)' "$dir/index.html" | sed 's|^/||')
  for f in $(cd "$dir" && find assets -type f \( -name '*.js' -o -name '*.css' \)); do
    raw=$(stat -c %s "$dir/$f"); gz=$(gzip -9 -c "$dir/$f" | wc -c)
    all_raw=$((all_raw + raw)); all_gz=$((all_gz + gz))
    if grep -qx "$f" <<<"$entries"; then entry_raw=$((entry_raw + raw)); entry_gz=$((entry_gz + gz)); fi
  done
  printf '  %-32s first load %7.1f kB raw %6.1f kB gzip   all chunks %7.1f kB raw %6.1f kB gzip\n' "$label" \
    "$(echo "$entry_raw/1000" | bc -l)" "$(echo "$entry_gz/1000" | bc -l)" "$(echo "$all_raw/1000" | bc -l)" "$(echo "$all_gz/1000" | bc -l)"
  first_load_gz_kib=$(echo "$entry_gz/1024" | bc -l)
}
echo "bundle size:"
sizes "$tmp/baseline/dist" "bare React page"
baseline_kib=$first_load_gz_kib
sizes web/dist "workspace interface"
# The terminal view must be in the first load; the editor must not.
first_load=$(grep -oE '/assets/[^"]+\.js' web/dist/index.html | sed 's|^/|web/dist/|')
note=$(grep -q 'xterm' $first_load && echo "terminal view in it" || echo "the terminal view is NOT in it")
grep -q '@codemirror\|cm-editor' $first_load && note="$note; the editor IS in it"
bench_line "interface initial bundle" "$(printf %.1f "$first_load_gz_kib")" "KiB gzip" "bare React page" \
  "$(printf %.1f "$baseline_kib")" "<= 250" "$note"

cp_bin=$build/control-plane/mavo-control-plane
if [ -x "$cp_bin" ]; then
  MAVO_BENCH_RUNS=${MAVO_BENCH_RUNS:-$([ -n "${QUICK:-}" ] && echo 3 || echo 10)} \
    MAVO_CONTROL_PLANE=$cp_bin MAVO_WEB_DIST=$root/web/dist MAVO_BASELINE_DIST=$tmp/baseline/dist MAVO_BENCH_TMP=$tmp \
    node web/e2e/bench-render.mjs
else
  echo "time to first render: skipped ($cp_bin is not built)"
fi
