#!/usr/bin/env bash
# A real sshd on loopback for tests: a throwaway account, host key and client key under DIR.
#   e2e/lib/sshd.sh start DIR PORT USER    e2e/lib/sshd.sh stop DIR
# DIR/client_ed25519 logs in as USER; DIR/bin/ssh is an ssh that trusts only DIR/known_hosts.
set -euo pipefail
cmd=$1 dir=$2
if [ "$cmd" = stop ]; then
  [ -f "$dir/sshd.pid" ] && kill "$(cat "$dir/sshd.pid")" 2>/dev/null || true
  [ -f "$dir/user" ] && userdel -r "$(cat "$dir/user")" >/dev/null 2>&1 || true
  exit 0
fi
port=$3 user=$4
mkdir -p "$dir" && chmod 700 "$dir"
useradd -m -s /bin/sh "$user"
usermod -p '*' "$user"
echo "$user" >"$dir/user"
home=$(getent passwd "$user" | cut -d: -f6)
ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -f "$dir/client_ed25519"
ssh-keygen -q -t ed25519 -N '' -f "$dir/stranger_ed25519"
install -d -m700 -o "$user" -g "$user" "$home/.ssh"
install -m600 -o "$user" -g "$user" "$dir/client_ed25519.pub" "$home/.ssh/authorized_keys"
install -d -m755 /run/sshd
printf '%s\n' "Port $port" "ListenAddress 127.0.0.1" "HostKey $dir/host_ed25519" "PidFile $dir/sshd.pid" \
  "PubkeyAuthentication yes" "PasswordAuthentication no" "KbdInteractiveAuthentication no" "UsePAM no" \
  "AllowUsers $user" >"$dir/sshd_config"
/usr/sbin/sshd -t -f "$dir/sshd_config"
/usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log"
# The user's own ssh, kept away from this account's real known_hosts and configuration.
mkdir -p "$dir/bin"
printf '%s\n' "UserKnownHostsFile $dir/known_hosts" "GlobalKnownHostsFile /dev/null" "IdentitiesOnly yes" >"$dir/ssh_config"
printf '#!/bin/sh\nexec /usr/bin/ssh -F %s "$@"\n' "$dir/ssh_config" >"$dir/bin/ssh"
chmod 755 "$dir/bin/ssh"
for _ in $(seq 50); do
  [ -s "$dir/sshd.pid" ] && exit 0
  sleep 0.1
done
echo "sshd did not start" >&2
exit 1
