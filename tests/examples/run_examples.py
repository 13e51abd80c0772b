#!/usr/bin/env python3
"""Runs the example programs against each other and checks what they print.

Every server example listens on a port of the system's choosing and says which on its first line
of output, so runs of this script can go side by side.
"""
import argparse
import os
import re
import socket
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


def finish(process, what, line=None):
    """Waits for a program, after giving it line on its standard input when there is one;
    returns its standard output and its standard error."""
    try:
        out, err = process.communicate(line, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        fail(f"{what} did not end within {LIMIT} s")
    expect(process.returncode == 0, f"{what} ended with {process.returncode}: {out!r} {err!r}")
    return out, err


def run(argv):
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return finish(process, os.path.basename(argv[0]))[0]


def stop(server, name):
    """Ends a server example by giving it a line on its standard input; returns what it wrote
    to its standard error (the library's messages and the server's notes)."""
    return finish(server, name, "\n")[1]


def line_echo(bin_dir):
    server, port = start_server([os.path.join(bin_dir, "line_echo_server")])
    client = os.path.join(bin_dir, "line_echo_client")

    def one(n):
        lines = [f"client {n} line {i}" for i in range(3)]
        return lines, run([client, port] + lines)

    with ThreadPoolExecutor(max_workers=8) as pool:
        for lines, out in pool.map(one, range(16)):
            expect(out.split("\n")[:4] == [f"echo: {line}" for line in lines] +
                   ["all lines echoed"], out)
    stop(server, "line_echo_server")
    # A client that sends a line longer than the server takes is closed without an echo.
    server, port = start_server([os.path.join(bin_dir, "line_echo_server")])
    with socket.create_connection(("127.0.0.1", int(port)), timeout=LIMIT) as raw:
        raw.sendall(b"x" * 5000 + b"\n")
        expect(raw.recv(1) == b"", "an over-long line got an answer")
    notes = stop(server, "line_echo_server")
    expect("sent a line that was too long" in notes, notes)


def request_reply(bin_dir):
    server, port = start_server([os.path.join(bin_dir, "request_reply_server")])
    out = run([os.path.join(bin_dir, "request_reply_client"), port, "500"])
    expect(re.search(r"^500 replies checked; round trip median [0-9.e+-]+ us, slowest", out,
                     re.M), out)
    # A silent client is closed after the server's two-second idle limit; an over-long request
    # closes its connection at once.
    with socket.create_connection(("127.0.0.1", int(port)), timeout=LIMIT) as silent:
        expect(silent.recv(1) == b"", "a silent client got an answer")
    with socket.create_connection(("127.0.0.1", int(port)), timeout=LIMIT) as long_one:
        long_one.sendall(b"r" * 2000)
        expect(long_one.recv(1) == b"", "an over-long request got an answer")
    notes = stop(server, "request_reply_server")
    expect("a client stayed silent" in notes and "a request was too long" in notes, notes)


def file_transfer(bin_dir):
    with tempfile.TemporaryDirectory() as work:
        original = os.path.join(work, "original")
        copy = os.path.join(work, "copy")
        data = os.urandom(5 * 1024 * 1024 + 17)
        with open(original, "wb") as out:
            out.write(data)
        receiver, port = start_server([os.path.join(bin_dir, "file_receive"), copy])
        sent = run([os.path.join(bin_dir, "file_send"), original, port, "127.0.0.1"])
        received = finish(receiver, "file_receive")[0]
        expect(f"sent {len(data)} bytes: receiver says ok" in sent, sent)
        expect(f"received {len(data)} bytes: copy checked" in received, received)
        with open(copy, "rb") as back:
            expect(back.read() == data, "the copy differs from the original")


def message_stream(bin_dir):
    out = run([os.path.join(bin_dir, "message_stream"), "20000"])
    expect(re.search(r"^message_stream listening on TCP port \d+$", out, re.M), out)
    expect("received 20000 messages in order" in out, out)


def tls_echo(bin_dir):
    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts",
                              "localhost_certificate.sh")
        subprocess.run(["bash", script, work], check=True, timeout=LIMIT)
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        server, port = start_server([os.path.join(bin_dir, "tls_echo_server"), cert, key])
        client = os.path.join(bin_dir, "tls_echo_client")

        def one(n):
            lines = [f"client {n} line {i}" for i in range(3)]
            return lines, run([client, cert, port] + lines)

        with ThreadPoolExecutor(max_workers=8) as pool:
            for lines, out in pool.map(one, range(8)):
                expect(out.split("\n")[:4] == [f"echo: {line}" for line in lines] +
                       ["all lines echoed"], out)
        # A client that trusts another CA refuses the server; a plain client is closed unserved.
        other = os.path.join(work, "other")
        subprocess.run(["bash", script, other], check=True, timeout=LIMIT)
        refused = subprocess.run([client, os.path.join(other, "cert.pem"), port],
                                 capture_output=True, text=True, timeout=LIMIT)
        expect(refused.returncode == 1 and "not connected: certificate verify failed" in
               refused.stdout, refused.stdout + refused.stderr)
        with socket.create_connection(("127.0.0.1", int(port)), timeout=LIMIT) as raw:
            raw.sendall(b"plain text\n")
            expect(b"plain text" not in raw.recv(4096), "a plain client got an echo")
        notes = stop(server, "tls_echo_server")
        expect(notes.count("tls_echo_server: echoed 3 lines to 127.0.0.1:") == 8, notes)
        expect("TLS handshake with 127.0.0.1:" in notes, notes)


EXAMPLES = {
    "file-transfer": file_transfer,
    "line-echo": line_echo,
    "message-stream": message_stream,
    "request-reply": request_reply,
    "tls-echo": tls_echo,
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
