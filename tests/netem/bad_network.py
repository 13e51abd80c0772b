#!/usr/bin/env python3
"""Server and Client over a bad network: two hosts of their own joined by a link with delay,
jitter and loss, partitioned or cut (link.py). Needs root, iproute2, nftables, vde-switch and
vde-wirefilter; without them a run is skipped (exit 77), except under CI, where it fails.

    bad_network.py CASE --server PATH --client PATH [--probe PATH]   (connect-deadline and
                                                                      happy-eyeballs: the
                                                                      connect_deadline program)
                   [--event-loop]                                    (Server in the event mode)

Every case is bounded in time (SIGALRM) and tears its hosts down however it ends.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import link as netem

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import server_runs  # noqa: E402  (the soak runs' Server, wire messages and figures)
from server_runs import RunFailed, expect  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import library_lines  # noqa: E402  (the library's console lines)

SKIPPED = 77
LISTENING = (library_lines.text("waitingForConnection"), b"press key to exit")
TERMINATING = server_runs.TERMINATING
LIMIT_LINE = re.compile(rb"\n  server (?:idle|message|send) limit of \d+ s reached")
CONVERSATIONS = 5  # over each bad link
CLIENT_LIMIT = 120.0  # seconds for one Client over a bad link


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise RunFailed(f"{what}: not within {limit:.0f} s")
        time.sleep(0.02)


class Console:
    """A Server's console as it grows, cut into what its threads write in an order of their
    own (start-up, shut-down) and what one connection's handler writes alone."""

    def __init__(self, server):
        self.server = server
        self.marks = []

    def text(self):
        with open(self.server.log_path, "rb") as log:
            return log.read()

    def wait(self, texts, limit=10.0):
        start = self.marks[-1] if self.marks else 0
        wait_for(lambda: all(text in self.text()[start:] for text in texts), limit,
                 f"{texts} on the server's console")

    def mark(self):
        self.marks.append(len(self.text()))

    def pieces(self, log):
        """The piece before the first mark and the one after the last as sorted lines (the
        listen and main threads' order there is the scheduler's), the rest byte for byte."""
        edges = [0, *self.marks, len(log)]
        pieces = [log[a:b] for a, b in zip(edges, edges[1:])]
        return [sorted(pieces[0].split(b"\n")), *pieces[1:-1], sorted(pieces[-1].split(b"\n"))]


def start_server(args, workdir, launcher, arguments=(), descriptor_limit=None):
    if args.event_loop:
        arguments = [*arguments, *server_runs.MODES[1].flags]
    server = server_runs.Server(args.server, workdir, descriptor_limit, arguments, launcher)
    console = Console(server)
    console.wait(LISTENING)
    console.mark()
    return server, console


def run_client(argv, limit=CLIENT_LIMIT):
    started = time.monotonic()
    try:
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=limit)
    except subprocess.TimeoutExpired:
        raise RunFailed(f"Client did not finish within {limit:.0f} s")
    expect(result.returncode == 0, f"Client exited with status {result.returncode}")
    return result.stdout, time.monotonic() - started


def conversation(args, link, client_argv):
    """One Server, one whole conversation of Client, the key: (both consoles, seconds taken)."""
    with tempfile.TemporaryDirectory() as workdir:
        server, console = start_server(args, workdir, link.in_namespace(link.server, []))
        try:
            client_console, seconds = run_client(client_argv)
            console.wait([TERMINATING])
            console.mark()
            log = server.stop()
        finally:
            server.kill()
    return (console.pieces(log), client_console), seconds


def direct(args, link):
    """The reference: Client beside Server on the server host's loopback."""
    consoles, seconds = conversation(args, link, link.in_namespace(link.server, [args.client]))
    print(f"direct: the whole conversation on loopback in {seconds:.2f} s")
    return consoles


def retransmitted(link, namespace):
    """TCP segments retransmitted so far on a host."""
    snmp = subprocess.run(link.in_namespace(namespace, ["cat", "/proc/net/snmp"]),
                          stdin=subprocess.DEVNULL, capture_output=True, check=True,
                          timeout=30).stdout.decode()
    rows = [line.split() for line in snmp.splitlines() if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("RetransSegs")])


def round_trip(link, count=5):
    """The median of count round trips on the link, in seconds."""
    times = []
    for _ in range(count):
        result = link.probe(link.client, "round-trip", netem.SERVER_ADDRESS)
        expect(result.returncode == 0, f"no round trip on the link: {result.stderr!r}")
        times.append(float(result.stdout))
    return sorted(times)[count // 2]


def measured_loss(link, count=1000):
    """The share of datagrams that cross the link from the client host to the server's."""
    with subprocess.Popen(link.probe_command(link.server, "receive-datagrams",
                                             netem.SERVER_ADDRESS),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE) as receiver:
        try:
            expect(receiver.stdout.readline() == b"ready\n", "the datagram receiver failed")
            sent = link.probe(link.client, "send-datagrams", netem.SERVER_ADDRESS, count)
            expect(sent.returncode == 0, f"the datagram sender failed: {sent.stderr!r}")
            arrived = int(receiver.communicate(timeout=30)[0])
        finally:
            receiver.kill()
    return 1 - arrived / count


# ---- the cases -----------------------------------------------------------------------------


def bad_link(args, delay_ms, jitter_ms, loss_percent):
    """The whole conversation over a bad link, several times: both consoles byte for byte as a
    direct run's."""
    with netem.Link(delay_ms, jitter_ms, loss_percent) as link:
        reference = direct(args, link)
        rtt = round_trip(link)
        print(f"link: {delay_ms} ms delay, {jitter_ms} ms jitter, {loss_percent} % loss each"
              f" way; median round trip {rtt * 1000:.0f} ms")
        expect(rtt >= 2 * (delay_ms - jitter_ms) / 1000, "the link does not delay packets")
        asked, count = loss_percent / 100, 1000
        loss = measured_loss(link, count)
        print(f"link: {loss * 100:.1f} % of {count} datagrams lost one way")
        # Within three standard deviations of the share asked for, and 0.2 % of the link's own.
        expect(abs(loss - asked) <= 3 * (asked * (1 - asked) / count) ** 0.5 + 0.002,
               f"the link lost {loss * 100:.1f} % of datagrams, not {loss_percent} %")
        times = []
        lost = -sum(retransmitted(link, host) for host in (link.server, link.client))
        for i in range(CONVERSATIONS):
            (server_pieces, client_console), seconds = conversation(
                args, link, link.client_command([args.client]))
            times.append(seconds)
            expect(client_console == reference[1],
                   f"conversation {i + 1}: Client's console differs from the direct run's:\n"
                   + client_console.decode(errors="replace"))
            for piece, (got, want) in enumerate(zip(server_pieces, reference[0])):
                expect(got == want, f"conversation {i + 1}: Server's console (piece {piece})"
                       f" differs from the direct run's:\n{got!r}\n{want!r}")
        lost += sum(retransmitted(link, host) for host in (link.server, link.client))
        print(f"link: {CONVERSATIONS} whole conversations, both consoles as the direct run's;"
              f" seconds each: {', '.join(f'{t:.2f}' for t in times)};"
              f" {lost} TCP segments retransmitted")


def limit_arguments(seconds):
    """Server's command line for the same time limit on waiting, messages and sends."""
    return [word for limit in ("idle", "message", "send")
            for word in (f"--{limit}-timeout", str(seconds))]


def within_limits(limit):
    """How long a silent peer may hold a connection: the idle and the message limit (a message
    may have begun), and a second for the scheduler."""
    return 2 * limit + 1.0


def partition(args, limit=2):
    """A partition in the middle of a conversation: Server ends the connection through its
    limits within within_limits(limit), and a Client started once the link heals converses."""
    with netem.Link(100, 20, 0) as link:
        reference = direct(args, link)
        with tempfile.TemporaryDirectory() as workdir:
            server, console = start_server(args, workdir, link.in_namespace(link.server, []),
                                           limit_arguments(limit))
            cut_off = None
            try:
                cut_off = subprocess.Popen(link.client_command([args.client]),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT)
                console.wait([b"server rcvd command: TEST_BUFFER_HANDLING"], CLIENT_LIMIT)
                link.partition(link.client)
                started = time.monotonic()
                console.wait([TERMINATING], 10 * limit)
                ended = time.monotonic() - started
                console.mark()
                held = server.wait_idle(limit=10)
                print(f"partition: in the buffer test; the server ended the connection"
                      f" {ended:.2f} s later (limits {limit} s), back at {held[0]} descriptors,"
                      f" {held[1]} threads")
                expect(ended <= within_limits(limit),
                       f"the connection ended {ended:.2f} s after the partition, past"
                       f" {within_limits(limit):.0f} s")
                cut_off.kill()
                cut_console = cut_off.communicate(timeout=10)[0]
                link.heal(link.client)
                client_console, seconds = run_client(link.client_command([args.client]))
                console.wait([TERMINATING])
                console.mark()
                log = server.stop()
            finally:
                if cut_off:
                    cut_off.kill()
                    cut_off.wait()
                server.kill()
        print(f"partition: healed; a new Client held the whole conversation in {seconds:.2f} s")
        expect(b"client rcvd : Done" not in cut_console, "the cut-off Client finished")
        expect(client_console == reference[1],
               "the Client after the partition: its console differs from the direct run's:\n"
               + client_console.decode(errors="replace"))
        expect(console.pieces(log)[2] == reference[0][1],
               "the Server's console for the Client after the partition differs from the direct"
               " run's")
        cut_piece = console.pieces(log)[1]
        fired = LIMIT_LINE.findall(cut_piece)
        print(f"partition: the cut-off connection's limit: {fired}")
        expect(len(fired) == 1, "not one limit line for the cut-off connection")


def print_figures(name, figures):
    fds, threads, rss = figures
    print(f"vanished: {name:>16}: {fds} descriptors, {threads} threads, {rss} KiB resident")


def vanished_peers(args, peers=5000, limit=10):
    """Peers that vanish while connected (their link deleted): with Server's limits shortened,
    every thread and descriptor is released within within_limits(limit)."""
    with netem.Link() as link, tempfile.TemporaryDirectory() as workdir:
        server, console = start_server(args, workdir, link.in_namespace(link.server, []),
                                       limit_arguments(limit), descriptor_limit=peers + 1024)
        holder = subprocess.Popen(link.probe_command(link.client, "hold-peers",
                                                     netem.SERVER_ADDRESS, peers),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            started = time.monotonic()
            expect(holder.stdout.readline() == b"ready\n", "the peers did not connect")
            # Connecting takes well under the limits, so every peer is served at once: each on a
            # thread of its own, or in the event mode on the loops, each with its descriptor.
            def served():
                fds, threads, _ = server.figures()
                return fds >= server.idle[0] + peers and (
                    args.event_loop or threads >= server.idle[1] + peers)

            wait_for(served, limit, f"{peers} connections served at once")
            during = server.figures()
            connected = time.monotonic() - started
            for name, figures in (("before", server.idle), (f"with {peers} peers", during)):
                print_figures(name, figures)
            link.cut()
            cut = time.monotonic()
            print(f"vanished: {peers} peers connected in {connected:.1f} s; their link deleted")
            after = server.wait_idle(limit=within_limits(limit))
            released = time.monotonic() - cut
            print_figures("after", after)
            print(f"vanished: every thread and descriptor released {released:.1f} s after the"
                  f" link went (limits {limit} s)")
            # The server still serves: a Client beside it on its own host.
            client_console, _ = run_client(link.in_namespace(link.server, [args.client]))
            expect(b"client rcvd : Done" in client_console, "a Client was not served afterwards")
            log = server.stop()
        finally:
            holder.kill()
            holder.wait()
            server.kill()
        counts = server_runs.verdicts(log)
        fired = len(LIMIT_LINE.findall(log))
        print(f"vanished: server log: {counts}, {fired} limit lines")
        server_runs.expect_closed_all(counts, peers + 1)
        expect(fired == peers, f"{fired} limit lines for {peers} vanished peers")


# (deadline asked in ms, the server's addresses that localhost names, partitioned)
DEADLINES = [(500, [netem.SERVER_ADDRESS], True),
             (2000, [netem.SERVER_ADDRESS, netem.SECOND_SERVER_ADDRESS], True),
             (2000, [netem.SERVER_ADDRESS], False)]


def connect_deadline(args, bound=1.5, slack_ms=100):
    """connectToServer with a deadline against a partitioned Server gives up within bound times
    the time asked (one deadline for every address the name has), and connects once healed."""
    expect(args.probe, "connect-deadline needs --probe")
    with netem.Link() as link, tempfile.TemporaryDirectory() as workdir:
        server, _ = start_server(args, workdir, link.in_namespace(link.server, []))
        try:
            for asked, addresses, partitioned in DEADLINES:
                link.set_localhost(addresses)
                if partitioned:
                    link.partition(link.server)
                result = subprocess.run(
                    link.client_command([args.probe, "localhost", str(server_runs.PORT),
                                         str(asked)]),
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                if partitioned:
                    link.heal(link.server)
                said = result.stdout.decode().strip()
                print(f"deadline: {asked} ms asked, localhost = {' '.join(addresses)},"
                      f" {'partitioned' if partitioned else 'healed'}: {said}")
                took = int(said.split()[-2])
                if partitioned:
                    expect(result.returncode == 1, f"connected through a partition: {said}")
                    expect(asked <= took <= bound * asked + slack_ms,
                           f"the deadline fired after {took} ms, not within"
                           f" {asked}..{bound * asked + slack_ms:.0f} ms")
                else:
                    expect(result.returncode == 0, f"did not connect: {said}\n"
                           + result.stderr.decode(errors="replace"))
                    expect(took < asked, f"took {took} ms of {asked} to connect")
            server.stop()
        finally:
            server.kill()


def happy_eyeballs(args, delay_ms=50, slack_ms=50):
    """localhost names the server's IPv6 address first and its IPv4 address second: with the IPv6
    one silent, connectToServer, with a time limit and without, connects over IPv4 within the
    attempts' delay (250 ms) and a few round trips, not once the IPv6 attempt gives up."""
    expect(args.probe, "happy-eyeballs needs --probe")
    with netem.Link(delay_ms) as link, tempfile.TemporaryDirectory() as workdir:
        link.add_ipv6()
        server, _ = start_server(args, workdir, link.in_namespace(link.server, []))
        try:
            rtt_ms = round_trip(link) * 1000
            link.set_localhost([netem.SERVER_ADDRESS6, netem.SERVER_ADDRESS])
            resolved = subprocess.run(link.client_command(["getent", "ahosts", "localhost"]),
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            order = [line.split()[0] for line in resolved.stdout.decode().splitlines()]
            print(f"eyeballs: localhost resolves to {' '.join(dict.fromkeys(order))};"
                  f" median round trip {rtt_ms:.0f} ms")
            expect(order[:1] == [netem.SERVER_ADDRESS6], "the IPv6 address does not come first")
            bound = 250 + 3 * rtt_ms + slack_ms

            def connect(timeout_ms, silent):
                result = subprocess.run(
                    link.client_command([args.probe, "localhost", str(server_runs.PORT),
                                         str(timeout_ms)]),
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                said = result.stdout.decode().strip()
                print(f"eyeballs: IPv6 {'silent' if silent else 'answering'}, limit"
                      f" {timeout_ms or 'none'}: {said}")
                expect(result.returncode == 0, f"did not connect: {said}\n"
                       + result.stderr.decode(errors="replace"))
                return said.split()[2], int(said.split()[-2])

            # Answering, the IPv6 address is taken: it is the first attempt.
            peer, _ = connect(0, False)
            expect(peer.startswith(f"[{netem.SERVER_ADDRESS6}]"), f"connected to {peer}")
            link.silence(link.server, netem.SERVER_ADDRESS6)
            for timeout_ms in (0, 5000):
                peer, took = connect(timeout_ms, True)
                expect(peer.startswith(netem.SERVER_ADDRESS + ":"), f"connected to {peer}")
                expect(took <= bound, f"took {took} ms, past {bound:.0f} ms")
            server.stop()
        finally:
            server.kill()


CASES = {
    "delay": lambda args: bad_link(args, 100, 20, 0),
    "delay-loss": lambda args: bad_link(args, 100, 20, 2),
    "partition": partition,
    "vanished-peers": vanished_peers,
    "connect-deadline": connect_deadline,
    "happy-eyeballs": happy_eyeballs,
}
LIMITS = {"delay": 240, "delay-loss": 300, "partition": 240, "vanished-peers": 300,
          "connect-deadline": 120, "happy-eyeballs": 120}  # seconds, the whole case with its set-up


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--server", required=True, help="path of the Server program")
    parser.add_argument("--client", required=True, help="path of the Client program")
    parser.add_argument("--probe", help="path of the connect_deadline program")
    parser.add_argument("--event-loop", action="store_true", help="Server in the event mode")
    args = parser.parse_args()
    try:
        netem.check_available()
    except netem.Unavailable as missing:
        if os.environ.get("CI"):
            print(f"{args.case}: FAILED: {missing}")
            return 1
        print(f"{args.case}: skipped: {missing}")
        return SKIPPED
    signal.alarm(LIMITS[args.case])
    try:
        CASES[args.case](args)
    except (RunFailed, OSError, RuntimeError, netem.TimeBound,
            subprocess.SubprocessError) as error:
        print(f"{args.case}: FAILED: {error}")
        return 1
    finally:
        signal.alarm(0)
    print(f"{args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
