#!/usr/bin/env python3
"""Encrypted soak runs against the real Server on TCP port 28195 (--tls-cert, --tls-key),
loopback only, with a certificate for localhost made for the run. Clients hold the programs'
conversation over TLS, checking every echo byte for byte; each run checks the verdicts and lines
in the server's log and its descriptors, threads and resident memory read from /proc, as
server_runs.py does for the plain runs. Every loop is bounded in count and time.

    tls_runs.py RUN --server PATH --certificate-script PATH [--event-loop]

--event-loop runs Server in the event mode.

RUN: tls-at-once (a thousand conversations at once, in rounds), tls-garbage (a flood of
handshakes that fail, and handshakes that stall, beside clients that must all be served).
"""

import argparse
import errno
import os
import random
import resource
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_runs as runs  # noqa: E402
from server_runs import RunFailed, expect  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import library_lines  # noqa: E402  (the library's console lines)

HANDSHAKE_FAILED = library_lines.text("handshakeFailed")
RESIDENT_LIMIT_KIB = 16 * 1024  # what the plain runs allow after an attack
ROUND_SLACK_KIB = 2048  # how far a later round may end above the first
SETTLE_STILL = 0.1  # how long the resident figure must not fall to count as settled, in seconds


def client_context(certificate):
    """Trusts the run's certificate alone and checks the name localhost, as a user's client
    does."""
    context = ssl.create_default_context(cafile=certificate)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    return context


def tls_connect(context, host):
    plain = runs.connect(host)
    try:
        return context.wrap_socket(plain, server_hostname="localhost")
    except BaseException:
        plain.close()
        raise


def converse(tls, host):
    """The programs' conversation on a TLS connection that has done its handshake, every echo
    checked; after Done the server closes, with its close-notify."""
    runs.exchange(tls, host)
    expect(runs.recv_exact(tls, 1) == b"", f"{host}: the server sent more after Done")


def converse_new(context, host):
    with tls_connect(context, host) as tls:
        converse(tls, host)


# Set by --event-loop: Server serves in the event mode.
EVENT_LOOP = False


def connections_held(server, figures):
    """Connections the server holds by its figures: its threads over idle, one a connection; in
    the event mode, whose threads are its loops, its descriptors over idle."""
    which = 0 if EVENT_LOOP else 1
    return figures[which] - server.idle[which]


def wait_settled(server, limit=30.0):
    """Figures once the server is back at idle and its resident memory has stopped falling. The
    memory a burst freed is given back when the last conversation ends, after it has closed its
    connection: in the event mode, whose loop threads stay, the descriptors are back at idle
    while that is still under way (several MB take a few milliseconds)."""
    figures = server.wait_idle(limit=limit)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        time.sleep(SETTLE_STILL)
        later = server.figures()
        if later[2] >= figures[2]:
            return later
        figures = later
    return figures


def print_figures(run, rows):
    for name, figures in rows:
        print(f"{run}: {name:>22}: {figures[0]} descriptors, {figures[1]} threads,"
              f" {figures[2]} KiB resident")


# ---- the runs ------------------------------------------------------------------------------


def tls_at_once(server, context, rounds=3, clients=1000):
    """Rounds of a thousand TLS clients that all connect and complete their handshakes before any
    of them converses, so that the server holds them all at once; then every one holds its
    conversation. After each round the server is back at its idle descriptors and threads, its
    memory under the limit, and the rounds do not climb."""
    rows = [("idle", server.idle)]
    after = []
    started = time.monotonic()
    for n in range(rounds):
        connected = threading.Barrier(clients + 1, timeout=runs.TIMEOUT * 6)
        go = threading.Barrier(clients + 1, timeout=runs.TIMEOUT * 6)
        failures = []

        def client(i):
            try:
                with tls_connect(context, runs.HOSTS[i % 2]) as tls:
                    connected.wait()
                    go.wait()
                    converse(tls, runs.HOSTS[i % 2])
            except (RunFailed, OSError, threading.BrokenBarrierError) as error:
                failures.append(f"client {i}: {error!r}")
                connected.abort()
                go.abort()

        threads = [threading.Thread(target=client, args=(i,), daemon=True)
                   for i in range(clients)]
        for thread in threads:
            thread.start()
        try:
            connected.wait()
            during = server.figures()
            go.wait()
        except threading.BrokenBarrierError:
            pass
        for thread in threads:
            thread.join(runs.TIMEOUT * 6)
        expect(not any(thread.is_alive() for thread in threads), "a client did not finish")
        expect(not failures, f"{len(failures)} clients failed: " + "; ".join(failures[:3]))
        expect(connections_held(server, during) >= clients,
               f"{connections_held(server, during)} connections held with {clients} clients"
               " connected at once")
        after.append(wait_settled(server, runs.TIMEOUT * 6))
        rows += [(f"round {n + 1}, all connected", during), (f"round {n + 1}, after", after[-1])]
    print(f"at-once: {rounds} rounds of {clients} TLS conversations at once in"
          f" {time.monotonic() - started:.1f} s")
    print_figures("at-once", rows)
    expect(all(figures[2] <= RESIDENT_LIMIT_KIB for figures in after),
           f"resident memory above {RESIDENT_LIMIT_KIB} KiB after a round")
    expect(after[-1][2] <= after[0][2] + ROUND_SLACK_KIB,
           "resident memory climbed over the rounds")
    log = server.stop()
    expect(HANDSHAKE_FAILED not in log, "a handshake failed")
    expect_verdicts(log, rounds * clients)


def expect_verdicts(log, conversations):
    """Every conversation passed both tests and ended with the handler's closing lines; nothing
    else reached a handler."""
    counts = runs.verdicts(log)
    print(f"server log: {counts}")
    expect(counts["string passed"] == conversations and counts["buffer passed"] == conversations,
           f"not every verdict of {conversations} conversations passed")
    expect(counts["string failed"] == 0 and counts["buffer failed"] == 0, "a verdict failed")
    runs.expect_closed_all(counts, conversations)


def client_hello(context):
    """The first flight of a real TLS client, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def garbage_payloads(hello, rng, count):
    """count payloads that no TLS server can take, in turns: random bytes, random bytes behind a
    handshake record's header, a real ClientHello cut short, a whole ClientHello and nothing
    more, plain-text lines, and nothing at all (connect and close)."""
    plain_lines = [runs.STRING_COMMAND + runs.STRINGS, b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
                   b"hello\n", b"\0"]
    kinds = [
        lambda: rng.randbytes(rng.randrange(1, 4096)),
        lambda: b"\x16\x03\x01" + rng.randbytes(rng.randrange(2, 2048)),
        lambda: hello[:rng.randrange(1, len(hello))],
        lambda: hello,
        lambda: rng.choice(plain_lines),
        lambda: b"",
    ]
    return [kinds[i % len(kinds)]() for i in range(count)]


def send_garbage(payload, host):
    """Sends the payload, closes the sending side and reads until the server ends the
    connection."""
    with runs.connect(host) as sock:
        try:
            sock.sendall(payload)
            sock.shutdown(socket.SHUT_WR)
            while sock.recv(65536):
                pass
        except OSError as error:
            # The server's close with our bytes unread resets the connection.
            if error.errno not in (errno.ECONNRESET, errno.EPIPE, errno.ENOTCONN):
                raise


class Stalled:
    """Connections that each send a ClientHello cut short and then wait, as a client that stalls
    in its handshake does; only the server's handshake deadline ends them."""

    def __init__(self, hello, rng, count):
        self.selector = selectors.DefaultSelector()
        for i in range(count):
            sock = runs.connect(runs.HOSTS[i % 2])
            sock.sendall(hello[:rng.randrange(1, len(hello))])
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ)

    def wait_ended(self, limit):
        """Seconds from now until the server had ended every one, or None when it had not within
        limit seconds."""
        started = time.monotonic()
        deadline = started + limit
        while self.selector.get_map() and time.monotonic() < deadline:
            for key, _ in self.selector.select(timeout=0.5):
                try:
                    ended = not key.fileobj.recv(65536)
                except BlockingIOError:
                    ended = False
                except OSError:
                    ended = True
                if ended:
                    self.selector.unregister(key.fileobj)
                    key.fileobj.close()
        return None if self.selector.get_map() else time.monotonic() - started

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def tls_garbage(server, context, garbage=20000, stalled=500, senders=32, workers=8, first=100,
                seed=28195):
    """A flood of handshakes that fail, from many senders at once, and clients that stall in
    their handshake, beside TLS clients that must all be served: each failed handshake costs one
    logged line and its connection, the stalled ones end by the handshake deadline; afterwards
    the server is back at its idle descriptors and threads and its memory near where it was
    after the first clients."""
    rng = random.Random(seed)
    hello = client_hello(context)
    payloads = garbage_payloads(hello, rng, garbage)
    for i in range(first):
        converse_new(context, runs.HOSTS[i % 2])
    after_first = wait_settled(server)

    stop = threading.Event()
    most = list(server.idle)
    lock = threading.Lock()
    served = [0]
    failures = []

    def sample():
        while not stop.is_set():
            for k, value in enumerate(server.figures()):
                most[k] = max(most[k], value)
            time.sleep(0.02)

    def garbage_sender(share):
        for i in share:
            if stop.is_set():
                return
            try:
                send_garbage(payloads[i], runs.HOSTS[i % 2])
            except OSError as error:
                failures.append(f"garbage {i}: {error!r}")
                return

    def normal_client(worker):
        while not stop.is_set():
            try:
                converse_new(context, runs.HOSTS[worker % 2])
            except (RunFailed, OSError) as error:
                failures.append(f"normal client: {error!r}")
                return
            with lock:
                served[0] += 1

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    started = time.monotonic()
    held = Stalled(hello, rng, stalled)
    stalled_took = [None]
    watcher = threading.Thread(
        target=lambda: stalled_took.__setitem__(0, held.wait_ended(runs.TIMEOUT * 3)), daemon=True)
    watcher.start()
    normal = [threading.Thread(target=normal_client, args=(i,), daemon=True)
              for i in range(workers)]
    flood = [threading.Thread(target=garbage_sender, args=(range(k, garbage, senders),),
                              daemon=True) for k in range(senders)]
    try:
        for thread in normal + flood:
            thread.start()
        for thread in flood:
            thread.join(runs.TIMEOUT * 9)
        flood_done = not any(thread.is_alive() for thread in flood)
        flood_took = time.monotonic() - started
        watcher.join(runs.TIMEOUT * 4)
    finally:
        stop.set()
        held.close()
    for thread in normal:
        thread.join(runs.TIMEOUT * 3)
    sampler.join(runs.TIMEOUT)
    ended = ("not all ended" if stalled_took[0] is None
             else f"all ended within {stalled_took[0]:.1f} s of the last one's coming")
    print(f"garbage: {garbage} failing handshakes from {senders} senders in {flood_took:.1f} s;"
          f" {stalled} stalled handshakes {ended};"
          f" {served[0]} TLS clients served beside them by {workers} workers")
    expect(flood_done, "a garbage sender did not finish")
    # The server's handshake deadline is 5 s.
    expect(stalled_took[0] is not None and stalled_took[0] < 3 * 5,
           "a stalled handshake was not ended by the handshake deadline")
    expect(not failures, f"{len(failures)} failures: " + "; ".join(failures[:3]))
    expect(not any(thread.is_alive() for thread in normal), "a normal client did not finish")
    expect(served[0] >= workers, f"only {served[0]} normal clients served during the flood")
    after_all = wait_settled(server, runs.TIMEOUT * 3)
    print_figures("garbage", [("idle", server.idle), (f"after {first} clients", after_first),
                              ("most during the flood", most), ("after the flood", after_all)])
    expect(connections_held(server, most) >= stalled,
           "the stalled handshakes were not held at once")
    expect(after_all[2] <= RESIDENT_LIMIT_KIB, f"{after_all[2]} KiB resident after the flood")
    expect(after_all[2] <= after_first[2] + ROUND_SLACK_KIB,
           f"resident memory grew by {after_all[2] - after_first[2]} KiB over the flood")
    log = server.stop()
    failed = log.count(HANDSHAKE_FAILED)
    reasons = {}
    for line in log.split(b"\n"):
        if line.startswith(HANDSHAKE_FAILED[1:]):
            reason = line.split(b" failed: ", 1)[-1].decode(errors="replace")
            reasons[reason] = reasons.get(reason, 0) + 1
    print(f"garbage: {failed} handshake failure lines; reasons: {reasons}")
    expect(failed == garbage + stalled,
           f"{failed} handshake failure lines for {garbage + stalled} failed handshakes")
    expect(reasons.get("handshake timed out", 0) == stalled,
           "not every stalled handshake ended by its deadline")
    expect_verdicts(log, first + served[0])


RUNS = {"tls-at-once": tls_at_once, "tls-garbage": tls_garbage}
DESCRIPTORS = 4096  # the server's descriptor limit: a thousand clients at once, and room


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("run", choices=sorted(RUNS))
    parser.add_argument("--server", required=True, help="path of the Server program")
    parser.add_argument("--certificate-script", required=True,
                        help="path of the script that makes a certificate for localhost")
    parser.add_argument("--event-loop", action="store_true", help="Server in the event mode")
    args = parser.parse_args()
    global EVENT_LOOP
    EVENT_LOOP = args.event_loop
    # A thousand clients at once need a descriptor each, here too.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 2 * DESCRIPTORS)), hard))
    with tempfile.TemporaryDirectory() as workdir:
        subprocess.run(["bash", args.certificate_script, workdir], check=True)
        certificate = os.path.join(workdir, "cert.pem")
        context = client_context(certificate)
        server = runs.Server(args.server, workdir, DESCRIPTORS,
                             ["--tls-cert", certificate, "--tls-key",
                              os.path.join(workdir, "key.pem")] +
                             (runs.MODES[1].flags if args.event_loop else []))
        return runs.verdict(args.run, server, lambda started: RUNS[args.run](started, context))


if __name__ == "__main__":
    sys.exit(main())
