#!/usr/bin/env python3
"""Server against peers that stall, trickle, do not read or crowd it, with small limits set on its
command line: each such peer is closed within a bounded multiple of its limit, with its logged
line, while a normal client is served beside it; the connection cap holds, and the next client is
served once a place frees; a console nobody reads holds a flood of commands in bounded memory,
reports what it dropped once read, and serves on; a malformed command line is refused. Each run
is made once in each serving mode: a thread per connection, and the event loop. With
--tls the limits and the cap are run once more on a Server that serves TLS (with a certificate
for localhost made here by scripts/localhost_certificate.sh), and a peer that never begins its
handshake is closed by the idle limit.

    server_limits.py --server PATH [--tls]

The Server listens on the fixed TCP port 28195: run as root, the script runs itself in a private
network namespace; otherwise the caller keeps other users of the port away. Every loop is bounded
in count and time.
"""

import argparse
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import attacks  # noqa: E402
import server_runs as runs  # noqa: E402

CLOSED = [b"\n  server rcvd command: ", b"\n  client connection closed", b"\n",
          b"\n  ClientHandler socket connection closing", b"\n  ClientHandler thread terminating"]


def limit_line(which, seconds):
    return f"\n  server {which} limit of {seconds} s reached".encode()


def connect():
    return socket.create_connection((runs.HOSTS[0], runs.PORT), timeout=runs.TIMEOUT)


CERTIFICATE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                  "scripts", "localhost_certificate.sh")


class Plain:
    """Peers and normal clients in plain TCP."""
    flags = []
    name = ""

    @staticmethod
    def connect():
        return connect()

    @staticmethod
    def converse(host):
        runs.converse(host)


class TlsPeer:
    """A TLS connection whose records this object makes itself: send and sendall encrypt, while
    recv reads the raw socket (records and the end of the stream), so that one thread can wait
    for the server's close while another sends, as on a plain socket."""

    def __init__(self, context):
        self.raw = connect()
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                data = self.raw.recv(1 << 16)
                if not data:
                    raise runs.RunFailed("the server closed the connection during the handshake")
                self.incoming.write(data)
        self.flush()

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.raw.sendall(data)

    def sendall(self, data):
        self.tls.write(data)
        self.flush()

    def send(self, data):
        self.sendall(data)
        return len(data)

    def recv(self, count):
        return self.raw.recv(count)

    def setsockopt(self, *args):
        self.raw.setsockopt(*args)

    def settimeout(self, seconds):
        self.raw.settimeout(seconds)

    def close(self):
        self.raw.close()


class Encrypted:
    """Peers and normal clients over TLS, to a Server given a certificate made in workdir."""
    name = "TLS "

    def __init__(self, workdir):
        directory = os.path.join(workdir, "tls")
        subprocess.run(["bash", CERTIFICATE_SCRIPT, directory], check=True)
        certificate = os.path.join(directory, "cert.pem")
        self.flags = ["--tls-cert", certificate, "--tls-key", os.path.join(directory, "key.pem")]
        self.context = ssl.create_default_context(cafile=certificate)

    def connect(self):
        return TlsPeer(self.context)

    def converse(self, host):
        """runs.converse over TLS: the server's close-notify after "Done" ends the stream."""
        raw = socket.create_connection((host, runs.PORT), timeout=runs.TIMEOUT)
        with self.context.wrap_socket(raw, server_hostname="localhost") as sock:
            for messages, echoes in ((runs.STRING_COMMAND + runs.STRINGS, runs.STRINGS),
                                     (runs.BUFFER_COMMAND + runs.BUFFERS, runs.BUFFERS),
                                     (runs.DONE, runs.DONE)):
                sock.sendall(messages)
                got = runs.recv_exact(sock, len(echoes))
                runs.expect(got == echoes, f"{host}: expected {echoes!r}, received {got!r}")
            runs.expect(runs.recv_exact(sock, 1) == b"", f"{host}: the server sent more after Done")



def wait_closed(sock, started, limit):
    """Seconds from started until the server closes the connection (end of stream or reset),
    reading and dropping whatever it sends; None when it is still open at limit."""
    sock.settimeout(0.2)
    while time.monotonic() - started < limit:
        try:
            if not sock.recv(1 << 16):
                return time.monotonic() - started
        except socket.timeout:
            continue
        except OSError:
            return time.monotonic() - started
    return None


# ---- peers: each holds its connection in its own way and returns it for wait_closed ----------


def silent(sock):
    pass


def trickling(prefix):
    """Sends prefix whole, then a command's bytes one every 0.3 s."""
    def peer(sock):
        sock.sendall(prefix)
        stop = threading.Event()

        def drip():
            for byte in b"TEST_STRING_HANDLING" * 4:
                if stop.wait(0.3):
                    return
                try:
                    sock.send(bytes([byte]))
                except OSError:
                    return
        threading.Thread(target=drip, daemon=True).start()
        return stop
    return peer


def not_reading(sock):
    """Sends strings for the string test as fast as the server takes them, reading no echo, until
    the send stalls because the server no longer reads."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(2)
    message = b"y" * 65535 + b"\0"
    try:
        sock.sendall(runs.STRING_COMMAND)
        for _ in range(4096):
            sock.sendall(message)
    except OSError:
        pass


# name, Server's flags, peer, the limit that must fire, its seconds, lines that follow its line
LIMIT_CASES = [
    ("idle peer", ["--idle-timeout", "1"], silent, "idle", 1, CLOSED),
    ("trickling command", ["--message-timeout", "1"], trickling(b""), "message", 1, CLOSED),
    ("trickling string in the string test", ["--message-timeout", "2"],
     trickling(runs.STRING_COMMAND), "message", 2,
     [b"\n  End of string handling test", b"\n  ----String Handling test passed\n"] + CLOSED),
    ("peer that does not read", ["--send-timeout", "1"], not_reading, "send", 1,
     [b"\n  ----String Handling test failed\n"] + CLOSED),
    # A limit of 0 sets none: the idle peer is still open after more than the others' limits.
    ("no idle limit", ["--idle-timeout", "0"], silent, None, 0, []),
]


def limits(binary, workdir, transport=Plain, mode=runs.MODES[0]):
    failures = []
    for name, flags, peer, which, seconds, after in LIMIT_CASES:
        name = mode.name + transport.name + name
        server = runs.Server(binary, workdir, None, transport.flags + flags + mode.flags)
        try:
            sock = transport.connect()
            started = time.monotonic()
            held = peer(sock)
            # A normal client is served beside the held connection.
            transport.converse(runs.HOSTS[1])
            bound = 3 * seconds + 2 if which else 4
            closed = wait_closed(sock, started, bound)
            if isinstance(held, threading.Event):
                held.set()
            if closed is not None:
                # The handler logs its last line after closing: let it end first.
                server.wait_idle()
            log = server.stop()
            if which is None:
                if closed is not None:
                    failures.append(f"{name}: closed after {closed:.1f} s with no limit set")
                continue
            line = limit_line(which, seconds)
            if closed is None:
                failures.append(f"{name}: still open after {bound} s")
            elif closed < seconds * 0.9:
                failures.append(f"{name}: closed after {closed:.1f} s, before its limit")
            if log.count(line) != 1:
                failures.append(f"{name}: {line!r} logged {log.count(line)} times")
            else:
                # The held connection's lines follow its limit's line, in order; the listen
                # thread's and the normal client's may come between them.
                position = log.index(line) + len(line)
                for expected in after:
                    found = log.find(expected, position)
                    if found < 0:
                        failures.append(f"{name}: {expected!r} missing after its limit's line:"
                                        f" {log[position:position + 300]!r}")
                        break
                    position = found + len(expected)
            print(f"limits: {name}: closed after {closed:.1f} s" if closed is not None else
                  f"limits: {name}: open", flush=True)
        finally:
            server.kill()
    return failures


def cap(binary, workdir, transport=Plain, mode=runs.MODES[0], places=2, idle=2):
    """At the cap, a new client waits in the backlog and is served once the idle limit frees a
    place."""
    failures = []
    server = runs.Server(binary, workdir, None, transport.flags + mode.flags +
                         ["--max-connections", str(places), "--idle-timeout", str(idle)])
    try:
        held_at = time.monotonic()
        held = [transport.connect() for _ in range(places)]
        time.sleep(0.3)
        # The longest run of samples with more threads or descriptors than the cap allows: a
        # connection that gave its place back may still be ending its thread when the next one
        # starts, for a moment, but a cap that does not hold shows for as long as the places are
        # held. The event mode's threads do not follow its connections; its descriptors do.
        bound = server.idle[1] + places
        most = [0]
        over = [0, 0]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                descriptors, threads, _ = server.figures()
                most[0] = max(most[0], threads)
                beyond = threads > bound or descriptors > server.idle[0] + places
                over[0] = over[0] + 1 if beyond else 0
                over[1] = max(over[1], over[0])
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        transport.converse(runs.HOSTS[0])
        waited = time.monotonic() - held_at
        stop.set()
        sampler.join()
        log = server.stop()
        name = mode.name + transport.name + "cap"
        print(f"{name}: the client beyond a cap of {places} served {waited:.1f} s after the"
              " places were taken", flush=True)
        if not idle * 0.9 <= waited <= idle * 3 + 2:
            failures.append(f"{name}: the client beyond the cap served {waited:.1f} s after the"
                            f" places were taken, not about the idle limit of {idle} s")
        if log.count(limit_line("idle", idle)) < 1:
            failures.append(f"{name}: no idle limit fired to free a place")
        if over[1] >= 5:
            failures.append(f"{name}: {over[1]} samples in a row with more connections than"
                            f" the cap allows ({most[0]} threads at most)")
        for sock in held:
            sock.close()
    finally:
        server.kill()
    return failures


# The flood of tiny commands, each a line of 25 bytes on the console, is sized to the server's
# speed on this machine, measured first, so that it takes about PAUSED_SECONDS of its limit of
# PAUSED_LIMIT s; but never less than PAUSED_LEAST_MEGABYTES, whose lines alone come to over
# 200 MB, three times the memory bound (a server with an unbounded queue peaks at over 400 MB).
PAUSED_MOST_MEGABYTES = 48
PAUSED_LEAST_MEGABYTES = 16
PAUSED_SECONDS = 50
PAUSED_LIMIT = 120
CALIBRATION_MEGABYTES = 2
PAUSED_RESIDENT_KIB = 64 * 1024
PAUSED_CONNECTIONS = 16


def paused_flood_megabytes(seconds):
    """The flood's size, for a server that served CALIBRATION_MEGABYTES in seconds."""
    fits = int(CALIBRATION_MEGABYTES * PAUSED_SECONDS / max(seconds, 1e-3))
    return max(PAUSED_LEAST_MEGABYTES, min(PAUSED_MOST_MEGABYTES, fits))


def paused_console(binary, workdir, memory_bound=True, mode=runs.MODES[0]):
    """The console is a pipe nobody reads while peers flood the server with commands."""
    failures = []
    read_end, write_end = os.pipe()
    server = runs.Server(binary, workdir, None, mode.flags, console=write_end)
    os.close(write_end)
    try:
        # The calibration's commands meet the same paused console as the flood's, so that its
        # drops and the flood's are one episode, reported in one line.
        calibration = attacks.flood_commands(CALIBRATION_MEGABYTES, PAUSED_CONNECTIONS,
                                             PAUSED_LIMIT)
        megabytes = paused_flood_megabytes(calibration)
        took, peak, console = attacks.flood_paused_console(server, read_end, megabytes,
                                                           PAUSED_CONNECTIONS, PAUSED_LIMIT)
        print(f"paused console: {CALIBRATION_MEGABYTES} MB of commands served in"
              f" {calibration:.1f} s, so {megabytes} MB; served in {took:.1f} s, peak"
              f" {peak / 1024:.1f} MB resident; {console.count(attacks.DROPPED)} drop lines in"
              f" {len(console) / 1e6:.1f} MB read", flush=True)
        if took >= PAUSED_LIMIT:
            failures.append(f"paused console: {megabytes} MB of commands not served within"
                            f" {PAUSED_LIMIT} s, where {CALIBRATION_MEGABYTES} MB took"
                            f" {calibration:.1f} s")
        if memory_bound and peak > PAUSED_RESIDENT_KIB:
            failures.append(f"paused console: peak {peak} KiB resident, over"
                            f" {PAUSED_RESIDENT_KIB} KiB")
        if console.count(attacks.DROPPED) != 1:
            failures.append(f"paused console: {console.count(attacks.DROPPED)} drop lines")
        # Read on while a normal client converses, to the end of the console.
        rest = bytearray()

        def read_rest():
            for chunk in iter(lambda: os.read(read_end, 1 << 16), b""):
                rest.extend(chunk)

        reader = threading.Thread(target=read_rest, daemon=True)
        reader.start()
        runs.converse(runs.HOSTS[0])
        server.stop()
        reader.join(30)
        counts = runs.verdicts(bytes(rest))
        if (counts["string passed"], counts["buffer passed"], counts["string failed"],
                counts["buffer failed"]) != (1, 1, 0, 0):
            failures.append(f"paused console: the client after the flood: {counts}")
    finally:
        server.kill()
        os.close(read_end)
    return failures


USAGE = (b"usage: Server [--idle-timeout SECONDS] [--message-timeout SECONDS]"
         b" [--send-timeout SECONDS] [--max-connections N] [--tls-cert FILE --tls-key FILE]"
         b" [--unix PATH] [--no-delay] [--event-loop [--workers N]]\n")
REFUSED_CASES = [
    (["--idle-timeout"], b"Server: --idle-timeout needs a value\n"),
    (["--idle-timeout", "soon"],
     b"Server: --idle-timeout takes a whole number of seconds, not \"soon\"\n"),
    (["--max-connections", "-5"], b"Server: --max-connections takes a whole number, not \"-5\"\n"),
    (["--verbose"], b"Server: unknown option \"--verbose\"\n"),
    (["--workers", "4"], b"Server: --workers needs --event-loop\n"),
    (["--event-loop", "--workers", "0"],
     b"Server: --workers takes a whole number from 1 to 1024, not \"0\"\n"),
]


def unstarted_handshake(binary, workdir, tls, mode=runs.MODES[0], idle=1):
    """A TLS Server's peer that connects and never begins its handshake is closed after the
    idle limit, with the listener's line, while a normal client is served beside it."""
    failures = []
    server = runs.Server(binary, workdir, None,
                         tls.flags + mode.flags + ["--idle-timeout", str(idle)])
    try:
        sock = connect()
        started = time.monotonic()
        tls.converse(runs.HOSTS[1])
        # Within the idle limit's usual bound, and before the handshake's own 5 s could end it.
        bound = 3 * idle + 1
        closed = wait_closed(sock, started, bound)
        sock.close()
        server.wait_idle()
        log = server.stop()
        line = b" failed: handshake timed out"
        print("unstarted handshake: " + (f"closed after {closed:.1f} s" if closed is not None
                                         else "open"), flush=True)
        if closed is None:
            failures.append(f"unstarted handshake: still open after {bound} s")
        elif closed < idle * 0.9:
            failures.append(f"unstarted handshake: closed after {closed:.1f} s, before the idle"
                            " limit")
        if log.count(line) != 1:
            failures.append(f"unstarted handshake: {line!r} logged {log.count(line)} times")
    finally:
        server.kill()
    return failures


def refused(binary):
    failures = []
    for args, error in REFUSED_CASES:
        done = subprocess.run([binary, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30)
        # Nothing starts; the console ends with the exit spacer's line ends alone.
        if (done.returncode, done.stdout, done.stderr) != (2, b"\n\n", error + USAGE):
            failures.append(f"refused {args}: status {done.returncode}, output {done.stdout!r},"
                            f" errors {done.stderr!r}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--no-memory-bound", action="store_true",
                        help="leave out the paused console's memory bound (sanitized builds)")
    parser.add_argument("--tls", action="store_true",
                        help="run the limits and the cap over TLS too (a Server built with TLS)")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.in_namespace and os.geteuid() == 0 and shutil.which("unshare"):
        script = " ".join([sys.executable, os.path.abspath(__file__), "--server", args.server,
                           "--in-namespace"] + (["--no-memory-bound"] if args.no_memory_bound
                                                else []) + (["--tls"] if args.tls else []))
        return subprocess.run(["unshare", "-n", "sh", "-c", f"ip link set lo up && {script}"],
                              check=False).returncode
    failures = refused(args.server)
    with tempfile.TemporaryDirectory() as workdir:
        tls = Encrypted(workdir) if args.tls else None
        for mode in runs.MODES:
            failures += limits(args.server, workdir, mode=mode)
            failures += cap(args.server, workdir, mode=mode)
            failures += paused_console(args.server, workdir, not args.no_memory_bound, mode)
            if tls:
                failures += limits(args.server, workdir, tls, mode)
                failures += cap(args.server, workdir, tls, mode)
                failures += unstarted_handshake(args.server, workdir, tls, mode)
    for failure in failures:
        print(f"FAILED: {failure}")
    print("server limits: " + ("passed" if not failures else f"{len(failures)} failures"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
