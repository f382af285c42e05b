#!/usr/bin/env bash
# Runs the Secret Service tests against gnome-keyring on a private session bus with a throwaway home.
set -euo pipefail
tests=$1
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "no dbus-run-session or gnome-keyring-daemon: the file fallback tests cover the store" >&2
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/.local/share" "$tmp/.cache"
export HOME=$tmp XDG_DATA_HOME=$tmp/.local/share XDG_CACHE_HOME=$tmp/.cache XDG_RUNTIME_DIR=$tmp
unset DISPLAY XDG_CONFIG_HOME
export MAVO_TEST_SECRET_SERVICE=1
exec dbus-run-session -- bash -c '
  printf pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$0" --gtest_filter="SecretService.*"' "$tests"
