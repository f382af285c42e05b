#!/usr/bin/env bash
# The file editor in headless Chromium against the real control plane, which reads and writes files on a real
# loopback sshd machine (a throwaway account): a dotenv edit in the form view and a save refused as a conflict.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
need_programs "$cp_bin" /usr/bin/chromium /usr/sbin/sshd
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root to create a throwaway account"; exit 0; fi
need_web_dist

user=mavo20ed
tmp=$(mktemp -d /tmp/mavo-editor-e2e.XXXXXX)
S=$tmp/ssh
cleanup() {
  e2e/lib/sshd.sh stop "$S" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(free_port)
id "$user" >/dev/null 2>&1 && userdel -r "$user" >/dev/null 2>&1 || true
e2e/lib/sshd.sh start "$S" "$port" "$user"
H=$(getent passwd "$user" | cut -d: -f6)
# The control plane's ssh trusts only this sshd's host key and offers only the throwaway client key.
printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$S/host_ed25519.pub")" >"$S/known_hosts"
printf '%s\n' "Host 127.0.0.1" "  IdentityFile $S/client_ed25519" "  IdentitiesOnly yes" \
  "  UserKnownHostsFile $S/known_hosts" "  GlobalKnownHostsFile /dev/null" "  StrictHostKeyChecking yes" \
  "  LogLevel ERROR" >"$S/cp_ssh_config"

# The project on the machine: a dotenv file of many line forms, some code, and a folder too large to list in full.
A=$H/app
mkdir -p "$A/src" "$A/many"
printf '%s\n' '# Service settings' 'export NODE_ENV=production' 'DATABASE_URL="postgres://app:pw@db:5432/app" # primary' \
  'OPENAI_API_KEY=sk-e2e-old' "GREETING='hello world'" 'PASSWORD=a#b' 'BROKEN="unterminated' 'PORT=8080' \
  'PORT=9090' >"$A/.env"
printf 'WINDOWS=crlf\r\n' >>"$A/.env"
chmod 640 "$A/.env"
printf '%s\n' 'import os' '' '' 'def main() -> None:' '    """Print the port."""' "    print(os.environ.get('PORT', 8080))  # default" \
  '' '' 'if __name__ == "__main__":' '    main()' >"$A/src/main.py"
printf '%s\n' '# App' '' 'Run it with **care**.' >"$A/Notes.MD"
# A name that is not UTF-8 (Latin-1 "café"): it must open by its exact bytes.
printf '%s\n' 'latin-1 name' >"$A/caf$(printf '\351').txt"
(cd "$A/many" && seq -f "file-%04g.txt" 1 2100 | xargs touch)
chown -R "$user:$user" "$A"

MAVO_CONTROL_PLANE=$cp_bin MAVO_WEB_DIST=$root/web/dist MAVO_E2E_TMP=$tmp MAVO_SSH_CONFIG=$S/cp_ssh_config \
MAVO_SSH_PORT=$port MAVO_SSH_USER=$user MAVO_SSH_HOME=$H MAVO_SCREENSHOTS=$build/screenshots/editor \
  node web/e2e/editor.e2e.mjs || { status=$?; tail -n 30 "$tmp"/*.log >&2 || true; exit $status; }
