#!/usr/bin/env bash
# The steps of instance_test.sh, run inside its virtual display with its environment.
set -euo pipefail
accepts() {
  python3 - "$MAVO_TEST_PORT" "$MAVO_TEST_TOKEN" <<'PY'
import sys, urllib.request
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/v1/diagnostics",
                           headers={"Authorization": "Bearer " + sys.argv[2]})
try:
  sys.exit(0 if urllib.request.urlopen(req, timeout=1).status == 200 else 1)
except Exception:
  sys.exit(1)
PY
}
wait_until() {  # tenths of a second, command...
  local limit=$1; shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
gone() {  # gone, or a zombie waiting for whoever inherited it
  [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]
}
not() { ! "$@"; }
control_plane_of() {
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    case "$(cat /proc/"$child"/comm 2>/dev/null)" in mavo-control-pl*) echo "$child" ;; esac
  done
}
o=$MAVO_TEST_OUT

"$MAVO_TEST_PROGRAM" >"$o/first.out" 2>"$o/first.err" &
first=$!
wait_until 300 accepts || { echo "the first instance did not bring its control plane up" >&2; exit 1; }
sleep 6  # let the interface render
import -window root "$o/first-window.png" || echo "no screenshot (imagemagick missing?)" >&2

start=$(date +%s%N)
timeout 20 "$MAVO_TEST_PROGRAM" >"$o/second.out" 2>"$o/second.err" ||
  { echo "the second launch failed: $(cat "$o/second.err")" >&2; exit 1; }
echo "second launch returned after $((($(date +%s%N) - start) / 1000000)) ms"
kill -0 "$first" || { echo "the first instance died when a second was launched" >&2; exit 1; }
# Toolkits keep unmapped helper windows under the same name; count the ones on screen.
shown=()
for id in $(xwininfo -root -children | awk '/"Mavo"/ {print $1}'); do
  xwininfo -id "$id" | grep -q "Map State: IsViewable" && shown+=("$id")
done
[ "${#shown[@]}" -eq 1 ] || { echo "${#shown[@]} windows of Mavo on screen after the second launch" >&2; exit 1; }
window=${shown[0]}
icon=$(xprop -id "$window" -f _NET_WM_ICON 32c _NET_WM_ICON WM_CLASS | cut -c1-200)
grep -Eq "_NET_WM_ICON\(CARDINAL\) = [1-9][0-9]*, [1-9]" <<<"$icon" || { echo "the window shows no icon" >&2; exit 1; }
# Desktops match the window to its entry (and so its icon and name) by this class.
grep -q 'WM_CLASS(STRING) = "dev.mavo.persistent-agent", "dev.mavo.persistent-agent"' <<<"$icon" ||
  { echo "unexpected window class: $(grep WM_CLASS <<<"$icon")" >&2; exit 1; }

cp=$(control_plane_of "$first")
[ -n "$cp" ] || { echo "no control plane child of the first instance" >&2; exit 1; }
kill -KILL "$first"
wait "$first" 2>/dev/null || true
killed=$(date +%s%N)
wait_until 20 gone "$cp" || { echo "the control plane $cp outlived its killed desktop by 2 s" >&2; exit 1; }
echo "control plane gone $((($(date +%s%N) - killed) / 1000000)) ms after its desktop was killed"

"$MAVO_TEST_PROGRAM" >"$o/third.out" 2>"$o/third.err" &
third=$!
wait_until 300 accepts || { echo "a launch after the kill did not come up: $(cat "$o/third.err")" >&2; exit 1; }
cp=$(control_plane_of "$third")
kill -TERM "$third"
wait "$third" || { echo "the third instance did not end cleanly on SIGTERM" >&2; exit 1; }
wait_until 20 gone "$cp" || { echo "the control plane outlived a clean exit" >&2; exit 1; }
wait_until 20 not accepts || { echo "something still answers on the control plane port" >&2; exit 1; }
echo "ok"
