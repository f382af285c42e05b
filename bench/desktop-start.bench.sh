#!/usr/bin/env bash
# mavo-desktop under a virtual display: time from exec to the window on screen and to the interface painted
# in it (the window's pixels show text, not one flat colour), median of several cold starts (QUICK: one),
# and the program's size on disk, stripped and as built. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/bench.sh
B=${MAVO_BUILD_DIR:-$PWD/build}
program=$B/desktop/mavo-desktop
STARTS=${STARTS:-$([ -n "${QUICK:-}" ] && echo 1 || echo 3)}

if [ "${1:-}" = --inside ]; then
  # One start inside the virtual display: prints "WINDOW_MS PAINT_MS".
  out=$2
  start=$(date +%s%N)
  "$program" >"$out/desktop.out" 2>"$out/desktop.err" &
  pid=$!
  window= window_ms= paint_ms=
  for _ in $(seq 600); do
    if [ -z "$window" ]; then
      for id in $(xwininfo -root -children | awk '/"Mavo"/ {print $1}'); do
        xwininfo -id "$id" | grep -q "Map State: IsViewable" && window=$id && break
      done
      [ -n "$window" ] && window_ms=$((($(date +%s%N) - start) / 1000000))
    fi
    if [ -n "$window" ]; then
      # Text on screen means many colours (anti-aliasing); a blank or single-colour window has a few.
      colours=$(import -window "$window" png:- 2>/dev/null | convert - -format %k info: 2>/dev/null || echo 0)
      if [ "${colours:-0}" -ge 64 ]; then
        paint_ms=$((($(date +%s%N) - start) / 1000000))
        import -window root "$out/painted.png" 2>/dev/null || true
        break
      fi
    fi
    sleep 0.02
  done
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "${window_ms:-nan} ${paint_ms:-nan}"
  exit 0
fi

[ -x "$program" ] || { echo "desktop benchmark skipped: $program is not built"; exit 0; }
command -v xvfb-run >/dev/null || { echo "desktop benchmark skipped: xvfb-run is missing"; exit 0; }
tmp=$(mktemp -d /tmp/mavo-desktop-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
shots=$B/screenshots/desktop-start
mkdir -p "$shots"
windows=() paints=()
for i in $(seq "$STARTS"); do
  home=$tmp/home$i
  mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # A person who set up before: consent given, the control plane started by the desktop on its own port.
  read -r w p < <(env -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME \
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$home" NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
    MAVO_DEV_CREDENTIAL_STORE=file MAVO_KEYCHAIN_SERVICE=mavo.test.bench MAVO_DESKTOP_SMOKE_TEST=1 \
    MAVO_DESKTOP_TEST_CONSENT=qusnkhcm-h5 MAVO_DESKTOP_TEST_CONTROL_TOKEN="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')" \
    MAVO_DESKTOP_TEST_CONTROL_PLANE_PORT="$port" MAVO_DESKTOP_DATA_DIR="$home/control-plane" \
    timeout 120 xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" --inside "$tmp")
  echo "start $i: window on screen after ${w} ms, interface painted after ${p} ms"
  windows+=("$w") paints+=("$p")
  [ -f "$tmp/painted.png" ] && mv "$tmp/painted.png" "$shots/painted-$i.png"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
note="median of $STARTS cold starts under xvfb"
bench_line "desktop start to window on screen" "$(median "${windows[@]}")" "ms" "" "" "" "$note"
bench_line "desktop start to interface painted" "$(median "${paints[@]}")" "ms" "" "" "" "$note"
strip -o "$tmp/stripped" "$program"
size_mib() { echo "$(stat -c %s "$1") / 1048576" | bc -l | xargs printf %.1f; }
echo "mavo-desktop: $(size_mib "$program") MiB as built, $(size_mib "$tmp/stripped") MiB stripped (the interface embedded)"
bench_line "desktop binary size, stripped" "$(size_mib "$tmp/stripped")" "MiB" "" "" "" "interface embedded; $(size_mib "$program") MiB as built"
echo "screenshots: $shots/"
