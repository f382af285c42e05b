#!/usr/bin/env python3
"""The event oracle: the control plane's stored events must equal the union of every session's events.jsonl.

Compared by (session, sequence): none missing from the database, none duplicated (a sequence twice in a log, or
one event id under two sequences), no gaps (each side numbers a session's events 1..N), nothing in the database
the runner never wrote, and the same event under the same number on both sides.

events.jsonl is read the way the runner's own reader reads it: only lines ended by a line feed count, so a torn
last line (a write cut short) is not yet an event; a line that does not decode as an event (a torn line that a
later append started a fresh line after) is skipped. The database is opened read-only, so a running control
plane (WAL) is never disturbed; check() waits until the database caught up with the logs or a deadline passed.

Usable as a module, check(db, runner_dirs) -> dict, and as a command that prints one `@fault {json}` line.
"""
import argparse
import json
import os
import sqlite3
import sys
import time

_TEXT_FIELDS = ("id", "sessionId", "timestamp", "type", "source", "summary")
_MAX_DETAILS = 20


def decode_event(line):
    """The event a log line holds, or None when the runner's decoder would refuse it."""
    try:
        ev = json.loads(line)
    except (ValueError, UnicodeDecodeError):
        return None
    if not isinstance(ev, dict):
        return None
    for key in _TEXT_FIELDS:
        if key in ev and ev[key] is not None and not isinstance(ev[key], str):
            return None
    seq = ev.get("sequence", 0)
    if seq is None:
        seq = 0
    if isinstance(seq, bool) or not isinstance(seq, int) or seq < 0:
        return None
    data = ev.get("data")
    if data is not None and not isinstance(data, dict):
        return None
    ev["sequence"] = seq
    return ev


def read_log(path):
    """(events in file order, lines skipped as undecodable, whether the file ends inside a line)."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return [], 0, False
    pieces = raw.split(b"\n")
    torn_tail = pieces[-1] != b""
    events, skipped = [], 0
    for piece in pieces[:-1]:
        ev = decode_event(piece)
        if ev is None:
            skipped += 1
        else:
            events.append(ev)
    return events, skipped, torn_tail


def session_dirs(runner_dir):
    root = os.path.join(runner_dir, "sessions")
    try:
        names = sorted(os.listdir(root))
    except FileNotFoundError:
        return []
    return [os.path.join(root, n) for n in names if os.path.isdir(os.path.join(root, n))]


def read_runner_side(runner_dirs):
    """Every session's log: {session: [events in file order]} plus counts of what was skipped."""
    logs, skipped, torn = {}, 0, 0
    for runner_dir in runner_dirs:
        for d in session_dirs(runner_dir):
            path = os.path.join(d, "events.jsonl")
            if not os.path.exists(path):
                continue
            events, s, t = read_log(path)
            logs.setdefault(os.path.basename(d), []).extend(events)
            skipped += s
            torn += int(t)
    return logs, skipped, torn


def read_database(db, sessions=None):
    """{session: {sequence: record}} from the control plane's database, opened read-only."""
    uri = "file:" + os.path.abspath(db) + "?mode=ro"
    conn = sqlite3.connect(uri, uri=True, timeout=10)
    try:
        conn.execute("PRAGMA busy_timeout = 10000")
        rows = conn.execute("SELECT session_id, sequence, record FROM events").fetchall()
    finally:
        conn.close()
    out = {}
    for session, seq, record in rows:
        if sessions is not None and session not in sessions:
            continue
        try:
            rec = json.loads(record)
        except ValueError:
            rec = None
        out.setdefault(session, {})[seq] = rec
    return out


def compare(logs, stored):
    """The figures for one snapshot of both sides."""
    fig = {"sessions": len(logs), "eventsInLogs": 0, "eventsStored": 0, "eventsChecked": 0, "missing": 0,
           "duplicated": 0, "gaps": 0, "extra": 0, "mismatched": 0, "outOfOrder": 0, "wrongSession": 0}
    details = []

    def note(text):
        if len(details) < _MAX_DETAILS:
            details.append(text)

    for session, events in sorted(logs.items()):
        seen, ids, last = {}, {}, 0
        for ev in events:
            seq = ev["sequence"]
            fig["eventsInLogs"] += 1
            if ev.get("sessionId") not in (None, session):
                fig["wrongSession"] += 1
                note(f"{session}: line with sequence {seq} names session {ev.get('sessionId')}")
            if seq in seen:
                fig["duplicated"] += 1
                note(f"{session}: sequence {seq} written twice")
                continue
            if seq <= last:
                # The daemon reads in file order and sends only what is above what it sent, so this one is lost.
                fig["outOfOrder"] += 1
                note(f"{session}: sequence {seq} after {last} in the log")
            last = max(last, seq)
            seen[seq] = ev
            eid = ev.get("id")
            if eid:
                if eid in ids:
                    fig["duplicated"] += 1
                    note(f"{session}: event {eid} under sequences {ids[eid]} and {seq}")
                ids[eid] = seq
        if seen:
            holes = [s for s in range(1, max(seen) + 1) if s not in seen]
            if holes:
                fig["gaps"] += len(holes)
                note(f"{session}: log lacks sequences {holes[:10]}")
        db_side = stored.get(session, {})
        fig["eventsStored"] += len(db_side)
        for seq, ev in seen.items():
            fig["eventsChecked"] += 1
            if seq not in db_side:
                fig["missing"] += 1
                note(f"{session}: sequence {seq} not stored")
                continue
            rec = db_side[seq]
            if not isinstance(rec, dict) or rec.get("id") != ev.get("id"):
                fig["mismatched"] += 1
                note(f"{session}: sequence {seq} stored as another event")
        for seq in db_side:
            if seq not in seen:
                fig["extra"] += 1
                note(f"{session}: sequence {seq} stored but in no log")
        if db_side:
            holes = [s for s in range(1, max(db_side) + 1) if s not in db_side]
            if holes:
                fig["gaps"] += len(holes)
                note(f"{session}: database lacks sequences {holes[:10]}")
        db_ids = {}
        for seq, rec in db_side.items():
            eid = rec.get("id") if isinstance(rec, dict) else None
            if eid and eid in db_ids:
                fig["duplicated"] += 1
                note(f"{session}: event {eid} stored under sequences {db_ids[eid]} and {seq}")
            db_ids[eid] = seq
    for session, db_side in sorted(stored.items()):
        if session not in logs:
            fig["eventsStored"] += len(db_side)
            fig["extra"] += len(db_side)
            note(f"{session}: {len(db_side)} events stored for a session no runner has")
    return fig, details


LOSS_KEYS = ("missing", "duplicated", "gaps", "extra", "mismatched", "outOfOrder", "wrongSession")


def losses(fig):
    return sum(fig.get(k, 0) for k in LOSS_KEYS)


def check(db, runner_dirs, wait=30.0, poll=0.25, sessions_of_runners_only=True):
    """Compares both sides, polling until the database caught up with the logs or `wait` seconds passed.

    Returns the figures (see compare) plus skippedLines, tornTails, caughtUp, waitedSeconds and details.
    """
    if isinstance(runner_dirs, str):
        runner_dirs = [runner_dirs]
    start = time.monotonic()
    deadline = start + wait
    error = None
    while True:
        logs, skipped, torn = read_runner_side(runner_dirs)
        try:
            stored = read_database(db)
            error = None
        except sqlite3.Error as e:
            stored, error = {}, f"database: {e}"
        if sessions_of_runners_only:
            stored = {s: v for s, v in stored.items() if s in logs}
        fig, details = compare(logs, stored)
        caught_up = error is None and fig["missing"] == 0
        if caught_up or time.monotonic() >= deadline:
            break
        time.sleep(poll)
    fig.update(skippedLines=skipped, tornTails=torn, caughtUp=caught_up,
               waitedSeconds=round(time.monotonic() - start, 2), details=details)
    if error:
        fig["error"] = error
    return fig


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--db", required=True, help="the control plane's control-plane.db")
    p.add_argument("--runner-dir", action="append", required=True, help="a runner data directory (repeatable)")
    p.add_argument("--test", default="oracle", help="the test name printed in the figures")
    p.add_argument("--wait", type=float, default=30.0, help="seconds to wait for the database to catch up")
    p.add_argument("--figure", action="append", default=[], metavar="KEY=N",
                   help="an extra whole-number figure to print (e.g. kills=12)")
    p.add_argument("--all-sessions", action="store_true",
                   help="also count stored events of sessions no given runner has as extra")
    args = p.parse_args(argv)
    fig = check(args.db, args.runner_dir, wait=args.wait, sessions_of_runners_only=not args.all_sessions)
    details = fig.pop("details")
    out = {"test": args.test}
    for item in args.figure:
        key, _, value = item.partition("=")
        out[key] = int(value)
    out.update(fig)
    for d in details:
        print(f"oracle: {d}", file=sys.stderr)
    print("@fault " + json.dumps(out, sort_keys=False), flush=True)
    return 0 if losses(fig) == 0 and "error" not in fig and fig["caughtUp"] else 1


if __name__ == "__main__":
    sys.exit(main())
