#!/usr/bin/env bash
# Installs the build under a throwaway prefix and checks the layout a desktop expects: the program, its
# resources beside it, a desktop entry that names them, and the icon in every size.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail=0
want=(bin/mavo-desktop lib/mavo-desktop/binaries/mavo-control-plane lib/mavo-desktop/runner/mavo-runner
      share/applications/dev.mavo.persistent-agent.desktop
      share/icons/hicolor/scalable/apps/dev.mavo.persistent-agent.svg)
for size in 16 24 32 48 64 128 256 512; do want+=("share/icons/hicolor/${size}x${size}/apps/dev.mavo.persistent-agent.png"); done
for f in "${want[@]}"; do
  [ -s "$prefix/$f" ] || { echo "missing from the installation: $f" >&2; fail=1; }
done
for f in bin/mavo-desktop lib/mavo-desktop/binaries/mavo-control-plane lib/mavo-desktop/runner/mavo-runner; do
  [ -x "$prefix/$f" ] || { echo "not executable: $f" >&2; fail=1; }
done
entry=$prefix/share/applications/dev.mavo.persistent-agent.desktop
for line in "Type=Application" "Name=Mavo" "Exec=mavo-desktop" "Icon=dev.mavo.persistent-agent" \
  "StartupWMClass=dev.mavo.persistent-agent"; do
  grep -qx "$line" "$entry" || { echo "the desktop entry lacks $line" >&2; fail=1; }
done
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry" || fail=1; fi
file "$prefix/share/icons/hicolor/48x48/apps/dev.mavo.persistent-agent.png" | grep -q "48 x 48" ||
  { echo "the 48 pixel icon is not 48 pixels" >&2; fail=1; }
exit $fail
