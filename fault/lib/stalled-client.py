#!/usr/bin/env python3
"""A client of the control plane's client socket that attaches to a terminal and then never reads again.

usage: stalled-client.py PORT TOKEN SESSION STATUS_FILE
Speaks just enough WebSocket (RFC 6455) to authenticate and attach, with a small receive buffer so the
control plane's sends back up quickly, then sleeps until SIGTERM. STATUS_FILE gets "attached" once the attach
went out, and at the end whether the control plane closed the socket (a read then returns end of file).
"""
import base64
import json
import os
import signal
import socket
import sys
import time


def frame(text):
    payload = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    else:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def main():
    port, token, session, status = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /v1/ws/client HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(1)
        if not chunk:
            sys.exit("stalled client: no handshake answer")
        answer += chunk
    if b" 101 " not in answer.split(b"\r\n")[0]:
        sys.exit("stalled client: handshake refused: " + answer.split(b"\r\n")[0].decode())
    s.sendall(frame(json.dumps({"type": "authenticate", "token": token})))
    time.sleep(0.3)  # the authentication is answered before the attach is read
    s.sendall(frame(json.dumps({"type": "terminal.attach", "sessionId": session})))
    with open(status, "w") as f:
        f.write("attached\n")
    while not stop:
        time.sleep(0.1)
    # Whether the control plane gave up on us: drain without blocking and look for the end of the stream.
    s.setblocking(False)
    closed = False
    try:
        while True:
            data = s.recv(1 << 20)
            if not data:
                closed = True
                break
    except BlockingIOError:
        pass
    except OSError:
        closed = True
    with open(status, "a") as f:
        f.write("closed\n" if closed else "open\n")


if __name__ == "__main__":
    main()
