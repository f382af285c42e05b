#!/usr/bin/env python3
"""Samples the resident memory of processes and judges whether it stayed flat.

usage: rss.py sample OUT NAME=PID... [--every S]   appends "t name kib" lines to OUT until SIGTERM
       rss.py report OUT [--bound-mib N] [--skip S] prints one JSON object of figures per name and fails
                                                   (exit 1) when one grew by more than N MiB

The first sample counted is the first one at least S seconds in (start-up allocations are not growth);
growth is the last sample minus that first one; the peak is reported beside them.
"""
import argparse
import json
import signal
import sys
import time


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def sample(out, targets, every):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    start = time.monotonic()
    with open(out, "a") as f:
        while not stop:
            t = time.monotonic() - start
            for name, pid in targets:
                kib = rss_kib(pid)
                if kib is not None:
                    f.write(f"{t:.1f} {name} {kib}\n")
            f.flush()
            deadline = time.monotonic() + every
            while not stop and time.monotonic() < deadline:
                time.sleep(0.05)


def report(out, bound_mib, skip):
    series = {}
    for line in open(out):
        parts = line.split()
        if len(parts) != 3:
            continue
        t, name, kib = float(parts[0]), parts[1], int(parts[2])
        if t >= skip:
            series.setdefault(name, []).append(kib)
    ok = True
    for name, values in sorted(series.items()):
        growth = values[-1] - values[0]
        fig = {"process": name, "samples": len(values), "rssFirstKiB": values[0], "rssLastKiB": values[-1],
               "rssMaxKiB": max(values), "rssGrowthKiB": growth, "boundKiB": bound_mib * 1024}
        print("@fault " + json.dumps(fig))
        if growth > bound_mib * 1024:
            print(f"FAIL: {name} grew by {growth} KiB, more than {bound_mib} MiB", file=sys.stderr)
            ok = False
    if not series:
        print("FAIL: no memory samples", file=sys.stderr)
        ok = False
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["sample", "report"])
    ap.add_argument("out")
    ap.add_argument("targets", nargs="*")
    ap.add_argument("--every", type=float, default=1.0)
    ap.add_argument("--bound-mib", type=float, default=16)
    ap.add_argument("--skip", type=float, default=0)
    a = ap.parse_args()
    if a.command == "sample":
        targets = [(t.split("=", 1)[0], int(t.split("=", 1)[1])) for t in a.targets]
        sample(a.out, targets, a.every)
        return 0
    return report(a.out, a.bound_mib, a.skip)


if __name__ == "__main__":
    sys.exit(main())
