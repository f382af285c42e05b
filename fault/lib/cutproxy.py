#!/usr/bin/env python3
"""A loopback TCP proxy that cuts every connection through it after a random lifetime.

usage: cutproxy.py LISTEN_PORT TARGET_PORT [--min S] [--max S] [--seed N] [--stats FILE]

Each accepted connection is joined to a fresh connection to 127.0.0.1:TARGET_PORT and reset from both ends
(SO_LINGER 0, so the peers see a reset, not a polite close) once its lifetime, drawn uniformly from
[min, max] seconds, is over. SIGUSR1 stops the cutting (connections live on), SIGUSR2 resumes it; SIGTERM
ends the proxy. The stats file is rewritten as JSON after every change: {"accepted": n, "cut": n}.
"""
import argparse
import json
import os
import random
import selectors
import signal
import socket
import struct
import time


def reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Pair:
    def __init__(self, a, b, deadline):
        self.a, self.b, self.deadline = a, b, deadline
        self.pending = {a: b"", b: b""}  # bytes waiting to be written to that socket

    def peer(self, s):
        return self.b if s is self.a else self.a


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("listen", type=int)
    ap.add_argument("target", type=int)
    ap.add_argument("--min", type=float, default=0.5)
    ap.add_argument("--max", type=float, default=5.0)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--stats", default=None)
    args = ap.parse_args()
    rng = random.Random(args.seed)

    state = {"cutting": True, "stop": False, "accepted": 0, "cut": 0}
    signal.signal(signal.SIGUSR1, lambda *_: state.update(cutting=False))
    signal.signal(signal.SIGUSR2, lambda *_: state.update(cutting=True))
    signal.signal(signal.SIGTERM, lambda *_: state.update(stop=True))
    signal.signal(signal.SIGINT, lambda *_: state.update(stop=True))

    def save():
        if not args.stats:
            return
        tmp = args.stats + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"accepted": state["accepted"], "cut": state["cut"]}, f)
        os.replace(tmp, args.stats)

    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", args.listen))
    lsock.listen(64)
    lsock.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(lsock, selectors.EVENT_READ, None)
    pairs = {}  # socket -> Pair; touched only by this single loop
    save()

    def lifetime():
        return time.monotonic() + rng.uniform(args.min, args.max)

    def drop(pair, counted):
        for s in (pair.a, pair.b):
            pairs.pop(s, None)
            try:
                sel.unregister(s)
            except (KeyError, ValueError):
                pass
            reset(s)
        if counted:
            state["cut"] += 1
            save()

    def rearm(pair):
        for s in (pair.a, pair.b):
            ev = selectors.EVENT_READ
            if pair.pending[s]:
                ev |= selectors.EVENT_WRITE
            # Back-pressure: stop reading from a side while the other side still has bytes to take.
            if pair.pending[pair.peer(s)]:
                ev &= ~selectors.EVENT_READ
            if ev:
                sel.modify(s, ev, pair) if s in sel.get_map() else sel.register(s, ev, pair)
            elif s in sel.get_map():
                sel.unregister(s)

    while not state["stop"]:
        now = time.monotonic()
        if state["cutting"]:
            for pair in {id(p): p for p in pairs.values()}.values():
                if pair.deadline <= now:
                    drop(pair, True)
        try:
            events = sel.select(timeout=0.05)
        except InterruptedError:
            continue
        for key, mask in events:
            if key.data is None:
                try:
                    client, _ = lsock.accept()
                except BlockingIOError:
                    continue
                up = socket.socket()
                up.settimeout(2)
                try:
                    up.connect(("127.0.0.1", args.target))
                except OSError:
                    reset(client)
                    continue
                client.setblocking(False)
                up.setblocking(False)
                pair = Pair(client, up, lifetime())
                pairs[client] = pairs[up] = pair
                state["accepted"] += 1
                save()
                rearm(pair)
                continue
            pair, s = key.data, key.fileobj
            if s not in pairs:
                continue
            other = pair.peer(s)
            try:
                if mask & selectors.EVENT_WRITE and pair.pending[s]:
                    n = s.send(pair.pending[s])
                    pair.pending[s] = pair.pending[s][n:]
                if mask & selectors.EVENT_READ:
                    data = s.recv(65536)
                    if not data:
                        drop(pair, False)
                        continue
                    pair.pending[other] += data
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                drop(pair, False)
                continue
            rearm(pair)
    for pair in {id(p): p for p in pairs.values()}.values():
        drop(pair, False)
    lsock.close()


if __name__ == "__main__":
    main()
