#!/usr/bin/env bash
# A new person's first run, with no SSH server anywhere: scripts/up against a fresh data folder and home,
# the link it prints in headless Chromium, first-run setup, this computer's workspace and its Claude Code tab
# running an agent (a stand-in `claude` that reports itself signed in), then scripts/down.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
need_programs "$cp_bin" "$runner_bin" /usr/bin/chromium /usr/bin/tmux
need_web_dist

tmp=$(mktemp -d /tmp/mavo-first-run-e2e.XXXXXX)
export HOME=$tmp/home MAVO_TEST_HOME=$tmp/home CONTROL_PLANE_DATA_DIR=$tmp/control-plane SHELL=/bin/bash
export CONTROL_PLANE_PORT=$(free_port)
unset CONTROL_PLANE_TOKEN CONTROL_PLANE_HOST MAVO_RUNNER_DATA_DIR
cleanup() {
  scripts/down --all >/dev/null 2>&1 || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$tmp" 2>/dev/null && break; sleep 0.5; done
}
trap cleanup EXIT

# Claude Code where its installer puts it, signed in; as an agent it shows a prompt and echoes what it reads.
mkdir -p "$HOME/.local/bin"
cat >"$HOME/.local/bin/claude" <<'EOF'
#!/bin/sh
case "$1" in
  --version) echo "2.1.0 (Claude Code)"; exit 0 ;;
  auth)
    if [ "$2" = status ]; then
      echo '{"loggedIn": true, "authMethod": "claude.ai", "email": "ada@example.com", "subscriptionType": "pro"}'
      exit 0
    fi ;;
esac
printf 'Stand-in Claude Code, signed in as ada@example.com\n'
while printf 'claude-stand-in> '; IFS= read -r line; do printf 'heard: %s\n' "$line"; done
EOF
chmod +x "$HOME/.local/bin/claude"
export PATH=$HOME/.local/bin:/usr/local/bin:/usr/bin:/bin

out=$(scripts/up --build-dir "$build") || { echo "$out" >&2; exit 1; }
link=$(grep -v '^ *$' <<<"$out" | tail -n 1 | sed 's/^ *//')

status=0
MAVO_LINK=$link MAVO_E2E_TMP=$tmp MAVO_SCREENSHOTS=$build/screens/first-run \
  node web/e2e/first-run.e2e.mjs || status=$?
if [ "$status" != 0 ]; then
  tail -n 30 "$CONTROL_PLANE_DATA_DIR/control-plane.log" "$HOME/.persistent-agent/daemon.log" >&2 || true
  exit "$status"
fi
scripts/down --all
