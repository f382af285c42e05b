#!/usr/bin/env bash
# Tool setup in headless Chromium: the real control plane scans a real loopback sshd machine (a throwaway
# account with fake tools), and the page installs and signs tools in there. Needs root for the account.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
need_programs "$cp_bin" /usr/bin/chromium /usr/sbin/sshd
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root to create a throwaway account"; exit 0; fi

user=mavo17e
tmp=$(mktemp -d /tmp/mavo-tools-e2e.XXXXXX)
S=$tmp/ssh
sshd_pid=
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  userdel -r "$user" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(free_port)
id "$user" >/dev/null 2>&1 && userdel -r "$user" >/dev/null 2>&1 || true
useradd -m -s /bin/bash "$user" && usermod -p '*' "$user"
H=$(getent passwd "$user" | cut -d: -f6)
mkdir -p "$S" && chmod 700 "$S"
ssh-keygen -q -t ed25519 -N '' -f "$S/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -f "$S/client_ed25519"
install -d -m700 -o "$user" -g "$user" "$H/.ssh"
install -m600 -o "$user" -g "$user" "$S/client_ed25519.pub" "$H/.ssh/authorized_keys"
install -d -m755 /run/sshd
printf '%s\n' "Port $port" "ListenAddress 127.0.0.1" "HostKey $S/host_ed25519" "PidFile $S/sshd.pid" \
  "PubkeyAuthentication yes" "PasswordAuthentication no" "KbdInteractiveAuthentication no" "UsePAM no" \
  "AllowUsers $user" > "$S/sshd_config"
printf '%s\n' "Host 127.0.0.1" "  IdentityFile $S/client_ed25519" "  IdentitiesOnly yes" \
  "  UserKnownHostsFile /dev/null" "  StrictHostKeyChecking no" "  LogLevel ERROR" > "$S/client_config"
/usr/sbin/sshd -t -f "$S/sshd_config"
/usr/sbin/sshd -D -e -f "$S/sshd_config" 2>"$S/sshd.log" &
sshd_pid=$!

# Fake tools: claude signed in, codex signed out until its login file appears, gemini with no status command.
B=$H/.local/bin
install -d -o "$user" -g "$user" "$H/.local" "$B"
mk() { printf '#!/bin/sh\n%s\n' "$2" > "$B/$1"; chmod 755 "$B/$1"; }
mk claude 'case "$1" in --version) echo "2.1.0 (Claude Code)";; auth) echo "{\"loggedIn\": true, \"authMethod\": \"claude.ai\", \"subscriptionType\": \"max\", \"email\": \"someone@example.com\"}";; esac'
mk codex 'case "$1" in --version) echo "codex-cli 0.50.0";; login) if [ -f "$HOME/.codex/auth.json" ]; then echo "Logged in using ChatGPT"; else echo "Not logged in"; exit 1; fi;; esac'
mk opencode 'echo "segmentation fault" >&2; exit 3'
mk gemini 'echo 0.9.0'
chown -R "$user:$user" "$H/.local"
mkdir -p "$tmp/localhome/.codex"
printf '{"tokens":{"id_token":"local-login"}}' > "$tmp/localhome/.codex/auth.json"

MAVO_CONTROL_PLANE=$cp_bin MAVO_E2E_TMP=$tmp MAVO_SSH_CONFIG=$S/client_config MAVO_SSH_PORT=$port MAVO_SSH_USER=$user \
MAVO_LOCAL_HOME=$tmp/localhome MAVO_SCREENSHOTS=$build/screenshots/tools \
  node web/e2e/tools.e2e.mjs || { status=$?; tail -n 30 "$tmp"/*.log >&2 || true; exit $status; }
