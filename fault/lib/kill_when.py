#!/usr/bin/env python3
"""kill -9 a process the moment something changes: the control plane's database took a commit (--db), or a file
was replaced (--file, e.g. the runner's state.json, rewritten when an acknowledgement arrives).

Prints "commit", "file" or "deadline" (nothing changed in time; killed anyway) and exits 0 once the signal was sent.
"""
import argparse
import os
import signal
import sqlite3
import sys
import time


def file_mark(path):
    try:
        st = os.stat(path)
        return (st.st_ino, st.st_mtime_ns, st.st_size)
    except FileNotFoundError:
        return None


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("pid", type=int)
    p.add_argument("--db")
    p.add_argument("--file")
    p.add_argument("--deadline", type=float, default=10)
    args = p.parse_args(argv)
    conn = None
    version = None
    if args.db:
        conn = sqlite3.connect("file:" + os.path.abspath(args.db) + "?mode=ro", uri=True, timeout=1)
        version = conn.execute("PRAGMA data_version").fetchone()[0]
    mark = file_mark(args.file) if args.file else None
    end = time.monotonic() + args.deadline
    why = "deadline"
    while time.monotonic() < end:
        if conn is not None:
            try:
                # data_version moves when another connection commits; the read is cheap enough to spin on.
                if conn.execute("PRAGMA data_version").fetchone()[0] != version:
                    why = "commit"
                    break
            except sqlite3.OperationalError:
                pass
        if args.file and file_mark(args.file) != mark:
            why = "file"
            break
        time.sleep(0.0005)
    try:
        os.kill(args.pid, signal.SIGKILL)
    except ProcessLookupError:
        print("gone")
        return 1
    print(why)
    return 0


if __name__ == "__main__":
    sys.exit(main())
