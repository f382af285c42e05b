#!/usr/bin/env python3
"""The agent of the streaming fault tests: prints numbered lines that a client can check one by one.

usage: numbered.py --bytes N [--rate BYTES_PER_S] [--wait-for FILE] [--hold SECONDS]
Waits until FILE exists (so clients can attach first), prints lines "L%08d" + 60 "x" until about N bytes
(N 0: for ever), then "DONE <lines>", then stays for SECONDS so the session stays running.
"""
import argparse
import os
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("--bytes", type=int, required=True)
ap.add_argument("--rate", type=float, default=0)
ap.add_argument("--wait-for", default=None)
ap.add_argument("--hold", type=float, default=600)
a = ap.parse_args()
while a.wait_for and not os.path.exists(a.wait_for):
    time.sleep(0.05)
out = sys.stdout.buffer
pad = b"x" * 60
n = sent = 0
start = time.monotonic()
while a.bytes == 0 or sent < a.bytes:
    block = b"".join(b"L%08d%s\n" % (n + i, pad) for i in range(100))
    n += 100
    out.write(block)
    out.flush()
    sent += len(block)
    if a.rate > 0:
        ahead = sent / a.rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
out.write(b"DONE %d\n" % n)
out.flush()
time.sleep(a.hold)
