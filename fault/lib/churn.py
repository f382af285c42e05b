#!/usr/bin/env python3
"""Makes sessions write events without going through the daemon, so they keep writing while it is down.

Each "restart" sent on a session's control socket makes its supervisor end and start the agent again, which
appends three events (the run ended, restarting, started). `churn.py run DIR... --until FILE` restarts the
sessions in turn until FILE exists; `churn.py kill DIR...` ends every session's agent.
"""
import argparse
import hashlib
import json
import os
import random
import socket
import sys
import time


def control_socket(session_dir):
    # Same rule as the runner: a path too long for a unix socket moves to TMPDIR under a digest of the directory.
    candidate = os.path.join(session_dir, "control.sock")
    if len(candidate) < 96:
        return candidate
    digest = hashlib.sha256(session_dir.encode()).hexdigest()[:20]
    return os.path.join(os.environ.get("TMPDIR") or "/tmp", f"mavo-{os.getuid()}-{digest}.sock")


def send(session_dir, action):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            s.connect(control_socket(session_dir))
            s.sendall((json.dumps({"action": action}) + "\n").encode())
        return True
    except OSError:
        return False


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["run", "kill"])
    p.add_argument("dirs", nargs="+", help="session directories")
    p.add_argument("--until", help="run: stop once this file exists")
    p.add_argument("--interval", type=float, default=0.05, help="run: seconds between two restarts")
    p.add_argument("--limit", type=float, default=600, help="run: stop after this many seconds at most")
    args = p.parse_args(argv)
    if args.command == "kill":
        for d in args.dirs:
            send(d, "kill")
        return 0
    sent = failed = 0
    deadline = time.monotonic() + args.limit
    while time.monotonic() < deadline and not (args.until and os.path.exists(args.until)):
        if send(random.choice(args.dirs), "restart"):
            sent += 1
        else:
            failed += 1
        time.sleep(args.interval)
    print(f"churn: {sent} restarts sent, {failed} refused", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
