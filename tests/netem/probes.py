#!/usr/bin/env python3
"""Small peers that run on one of the test hosts (link.py), each bounded in time.

    probes.py round-trip ADDRESS         seconds until a connection to a closed port is refused
    probes.py receive-datagrams ADDRESS  says "ready", counts datagrams until 2 s pass without
    probes.py send-datagrams ADDRESS N   N datagrams, 1 ms apart
    probes.py hold-peers ADDRESS N       N connections to Server, each stopped at one of a few
                                         points of the conversation; says "ready" and holds
                                         them until its standard input ends (at most 10 min)
"""

import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
from server_runs import BUFFER_COMMAND, PORT, STRING_COMMAND  # noqa: E402

# Where a held peer stops: before its first command, inside it, inside a test's first message.
STOPS = (b"", b"TEST_STR", STRING_COMMAND + b"Hel", BUFFER_COMMAND + b"Hello W")
HOLD_LIMIT = 600

DATAGRAM_PORT = 9999
CLOSED_PORT = 9


def round_trip(address):
    with socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET) as sock:
        sock.settimeout(5)
        started = time.monotonic()
        try:
            sock.connect((address, CLOSED_PORT))
        except ConnectionRefusedError:
            print(time.monotonic() - started)
            return 0
        except OSError as error:
            print(f"no answer: {error}", file=sys.stderr)
    return 1


def receive_datagrams(address):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((address, DATAGRAM_PORT))
        sock.settimeout(2)
        print("ready", flush=True)
        count = 0
        try:
            while True:
                sock.recv(64)
                count += 1
        except socket.timeout:
            print(count)
    return 0


def send_datagrams(address, count):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for _ in range(int(count)):
            sock.sendto(b"x", (address, DATAGRAM_PORT))
            time.sleep(0.001)
    return 0


def hold_peers(address, count):
    peers = []
    for i in range(int(count)):
        sock = socket.create_connection((address, PORT), timeout=10)
        sock.sendall(STOPS[i % len(STOPS)])
        peers.append(sock)
    print("ready", flush=True)
    select.select([sys.stdin], [], [], HOLD_LIMIT)
    for sock in peers:
        sock.close()
    return 0


PROBES = {"round-trip": round_trip, "receive-datagrams": receive_datagrams,
          "send-datagrams": send_datagrams, "hold-peers": hold_peers}

if __name__ == "__main__":
    sys.exit(PROBES[sys.argv[1]](*sys.argv[2:]))
