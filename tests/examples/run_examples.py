#!/usr/bin/env python3
"""Runs the example programs against each other and checks what they print.

Every server example listens on a port of the system's choosing and says which on its first line
of output, so runs of this script can go side by side.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

LIMIT = 60  # seconds any one program may take


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)


def start_server(argv):
    """Starts a server example; returns it with the TCP port its first line names."""
    server = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    first = server.stdout.readline()
    found = re.search(r"listening on TCP port (\d+)$", first.strip())
    if not found:
        server.kill()
        fail(f"{argv[0]} did not say its port: {first!r} {server.stderr.read()!r}")
    return server, found.group(1)


def finish(process, what):
    """Waits for a program; returns its standard output."""
    try:
        out, err = process.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        fail(f"{what} did not end within {LIMIT} s")
    expect(process.returncode == 0, f"{what} ended with {process.returncode}: {out!r} {err!r}")
    return out


def run(argv):
    return finish(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True), os.path.basename(argv[0]))


def file_transfer(bin_dir):
    with tempfile.TemporaryDirectory() as work:
        original = os.path.join(work, "original")
        copy = os.path.join(work, "copy")
        data = os.urandom(5 * 1024 * 1024 + 17)
        with open(original, "wb") as out:
            out.write(data)
        receiver, port = start_server([os.path.join(bin_dir, "file_receive"), copy])
        sent = run([os.path.join(bin_dir, "file_send"), original, port, "127.0.0.1"])
        received = finish(receiver, "file_receive")
        expect(f"sent {len(data)} bytes: receiver says ok" in sent, sent)
        expect(f"received {len(data)} bytes: copy checked" in received, received)
        with open(copy, "rb") as back:
            expect(back.read() == data, "the copy differs from the original")


def message_stream(bin_dir):
    out = run([os.path.join(bin_dir, "message_stream"), "20000"])
    expect(re.search(r"^message_stream listening on TCP port \d+$", out, re.M), out)
    expect("received 20000 messages in order" in out, out)


EXAMPLES = {
    "file-transfer": file_transfer,
    "message-stream": message_stream,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("example", choices=sorted(EXAMPLES))
    parser.add_argument("--bin-dir", required=True, help="folder of the example programs")
    args = parser.parse_args()
    EXAMPLES[args.example](args.bin_dir)
    print(f"{args.example}: passed")


if __name__ == "__main__":
    main()
