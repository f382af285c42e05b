#!/usr/bin/env python3
"""Compares the control plane's stored events with the runners' session logs by (session, sequence).

usage: check_events.py CONTROL_PLANE_DB RUNNER_DATA_DIR...
Prints one JSON object: eventsChecked, missing, duplicated, gaps (counts) and up to 20 examples of each;
exits 1 when any count is not zero.
"""
import glob
import json
import os
import sqlite3
import sys


def session_logs(runner_dir):
    for path in sorted(glob.glob(os.path.join(runner_dir, "sessions", "session_*", "events.jsonl"))):
        sid = os.path.basename(os.path.dirname(path))
        seqs = []
        for name in (path + ".old", path):
            if not os.path.exists(name):
                continue
            with open(name, encoding="utf-8", errors="replace") as f:
                for line in f:
                    try:
                        seqs.append(int(json.loads(line)["sequence"]))
                    except (ValueError, KeyError, TypeError):
                        pass  # a torn last line is not an event yet
        yield sid, seqs


def main():
    db, runner_dirs = sys.argv[1], sys.argv[2:]
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    stored = {}
    for sid, seq in con.execute("SELECT session_id, sequence FROM events"):
        stored.setdefault(sid, []).append(seq)
    report = {"eventsChecked": 0, "missing": 0, "duplicated": 0, "gaps": 0, "examples": []}
    for runner_dir in runner_dirs:
        for sid, seqs in session_logs(runner_dir):
            have = stored.get(sid, [])
            report["eventsChecked"] += len(seqs)
            wrote = set(seqs)
            dup = len(seqs) - len(wrote) + len(have) - len(set(have))
            missing = sorted(wrote - set(have))
            extra = sorted(set(have) - wrote)
            gaps = [n for n in range(1, max(wrote, default=0) + 1) if n not in wrote]
            report["missing"] += len(missing)
            report["duplicated"] += dup + len(extra)
            report["gaps"] += len(gaps)
            for kind, values in (("missing", missing), ("extra", extra), ("gap", gaps)):
                for n in values[:5]:
                    if len(report["examples"]) < 20:
                        report["examples"].append({"session": sid, kind: n})
    print(json.dumps(report))
    return 0 if report["missing"] == report["duplicated"] == report["gaps"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
