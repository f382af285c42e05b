#!/usr/bin/env python3
"""The oracle against small fixtures: a runner data directory and a database shaped like the control plane's."""
import json
import os
import sqlite3
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oracle  # noqa: E402


def line(session, seq, eid=None):
    return json.dumps({"id": eid or f"e-{session}-{seq}", "sessionId": session, "sequence": seq,
                       "timestamp": "2026-01-01T00:00:00Z", "type": "agent.started", "source": "adapter",
                       "summary": "s", "data": None}, separators=(",", ":"))


class Fixture:
    def __init__(self, root):
        self.runner = os.path.join(root, "runner")
        self.db = os.path.join(root, "control-plane.db")
        conn = sqlite3.connect(self.db)
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("CREATE TABLE events (session_id TEXT NOT NULL, sequence INTEGER NOT NULL, record TEXT NOT NULL,"
                     " PRIMARY KEY (session_id, sequence))")
        conn.commit()
        self.conn = conn  # left open: the oracle must read beside a live writer

    def log(self, session, text):
        d = os.path.join(self.runner, "sessions", session)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "events.jsonl"), "a") as f:
            f.write(text)

    def store(self, session, seq, eid=None):
        self.conn.execute("INSERT INTO events VALUES (?, ?, ?)", (session, seq, line(session, seq, eid)))
        self.conn.commit()


def build(case, f):
    s = "session_a"
    if case == "clean":
        for i in (1, 2, 3):
            f.log(s, line(s, i) + "\n")
            f.store(s, i)
    elif case == "torn tail":
        f.log(s, line(s, 1) + "\n" + line(s, 2)[:30])
        f.store(s, 1)
    elif case == "torn middle":
        # A cut-short append, then the next one on a fresh line reusing the free number.
        f.log(s, line(s, 1) + "\n" + line(s, 2)[:30] + "\n" + line(s, 2) + "\n")
        f.store(s, 1)
        f.store(s, 2)
    elif case == "missing":
        f.log(s, line(s, 1) + "\n" + line(s, 2) + "\n")
        f.store(s, 1)
    elif case == "twice in log":
        f.log(s, line(s, 1) + "\n" + line(s, 1, "other") + "\n")
        f.store(s, 1)
    elif case == "gap in log":
        f.log(s, line(s, 1) + "\n" + line(s, 3) + "\n")
        f.store(s, 1)
        f.store(s, 3)
    elif case == "stored as another":
        f.log(s, line(s, 1) + "\n")
        f.store(s, 1, "other")
    elif case == "stored only":
        f.log(s, line(s, 1) + "\n")
        f.store(s, 1)
        f.store(s, 2)
    elif case == "backwards":
        f.log(s, line(s, 1) + "\n" + line(s, 2) + "\n" + line(s, 1, "x") + "\n")
        f.store(s, 1)
        f.store(s, 2)


class OracleTest(unittest.TestCase):
    def test_cases(self):
        table = [
            # case, figures that must be non-zero (every other loss figure must be zero), events checked
            ("clean", {}, 3),
            ("torn tail", {}, 1),
            ("torn middle", {}, 2),
            ("missing", {"missing"}, 2),
            ("twice in log", {"duplicated"}, 1),
            ("gap in log", {"gaps"}, 2),
            ("stored as another", {"mismatched"}, 1),
            ("stored only", {"extra"}, 1),
            ("backwards", {"duplicated"}, 2),
        ]
        for case, bad, checked in table:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                f = Fixture(root)
                build(case, f)
                fig = oracle.check(f.db, [f.runner], wait=0.3, poll=0.1)
                for key in oracle.LOSS_KEYS:
                    self.assertEqual(fig[key] > 0, key in bad, f"{key} in {fig}")
                self.assertEqual(fig["eventsChecked"], checked)
                self.assertEqual(fig["caughtUp"], "missing" not in bad)
                if case == "torn tail":
                    self.assertEqual(fig["tornTails"], 1)
                if case == "torn middle":
                    self.assertEqual(fig["skippedLines"], 1)

    def test_waits_for_the_database_to_catch_up(self):
        with tempfile.TemporaryDirectory() as root:
            f = Fixture(root)
            f.log("session_b", line("session_b", 1) + "\n")
            pid = os.fork()
            if pid == 0:
                import time
                time.sleep(0.5)
                f.store("session_b", 1)
                os._exit(0)
            fig = oracle.check(f.db, [f.runner], wait=10, poll=0.05)
            os.waitpid(pid, 0)
            self.assertTrue(fig["caughtUp"])
            self.assertEqual(oracle.losses(fig), 0)
            self.assertGreater(fig["waitedSeconds"], 0.3)


if __name__ == "__main__":
    unittest.main()
