#!/usr/bin/env python3
"""Hostile peers against the real Server on TCP port 28195, loopback only: each attack prints the
server's threads, descriptors and resident memory while it lasts and after it ends, and how a
normal client fares beside it. It measures and reports; server_runs.py holds the runs that pass
or fail. Run it in a private network namespace (the port is fixed):

    unshare -n sh -c 'ip link set lo up; attacks.py ATTACK --server PATH [--server-args=ARGS]'

ATTACK: idle-past-limit, idle, trickle, non-readers, bound, rounds, paused-console,
console-bytes. Every loop is bounded in count and time.
"""

import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_runs as runs  # noqa: E402

DESCRIPTORS = 20000  # the server's descriptor limit, as in the attacks first measured


def say(text):
    print(text, flush=True)


def figures(server):
    fds, threads, rss = server.figures()
    return f"{threads} threads, {fds} descriptors, {rss / 1024:.1f} MB resident"


def tcp_memory_pages():
    with open("/proc/net/sockstat") as lines:
        for line in lines:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1])
    return 0


PER_HOLDER = 9000  # connections one holder process keeps, well within its descriptor limit
PAYLOADS = {"none": b"", "bound": b"z" * runs.MAX_MESSAGE}


def hold(count, payload, trickle):
    """Holder process: opens count connections without waiting for the server to accept them,
    sends each the payload, says "ready", then sends one byte of a command to each every trickle
    seconds (0: never) until its standard input closes, and closes them all."""
    held = []
    for i in range(count):
        sock = socket.socket(socket.AF_INET if i % 2 == 0 else socket.AF_INET6)
        sock.setblocking(False)
        sock.connect_ex((runs.HOSTS[i % 2], runs.PORT))
        held.append(sock)
    if payload:
        for sock in held:
            sock.setblocking(True)
            sock.settimeout(runs.TIMEOUT)
            try:
                sock.sendall(payload)
            except OSError:
                pass
    print("ready", flush=True)
    stop = threading.Event()

    def wait_stdin():
        sys.stdin.read()
        stop.set()

    threading.Thread(target=wait_stdin, daemon=True).start()
    deadline = time.monotonic() + 600
    while not stop.wait(trickle if trickle > 0 else 1.0) and time.monotonic() < deadline:
        if trickle > 0:
            for sock in held:
                try:
                    sock.send(b"T")
                except OSError:
                    pass
    for sock in held:
        sock.close()


class Holders:
    """count connections held by as many holder processes as they need."""

    def __init__(self, count, payload="none", trickle=0.0):
        self.children = []
        while count > 0:
            share = min(count, PER_HOLDER)
            count -= share
            self.children.append(subprocess.Popen(
                [sys.executable, __file__, "hold", "--count", str(share), "--payload", payload,
                 "--trickle", str(trickle), "--server", "-"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE))
        for child in self.children:
            child.stdout.readline()

    def close(self):
        for child in self.children:
            child.stdin.close()
        for child in self.children:
            child.wait(60)


def open_idle(count, payload="none", trickle=0.0):
    return Holders(count, payload, trickle)


def close_all(held):
    held.close()


def timed_conversation(limit):
    """Seconds until a normal client has been served, or None when it was not within limit."""
    started = time.monotonic()
    outcome = []

    def client():
        try:
            with socket.create_connection((runs.HOSTS[0], runs.PORT), timeout=limit) as sock:
                sock.settimeout(limit)
                for messages, echoes in ((runs.STRING_COMMAND + runs.STRINGS, runs.STRINGS),
                                         (runs.BUFFER_COMMAND + runs.BUFFERS, runs.BUFFERS),
                                         (runs.DONE, runs.DONE)):
                    sock.sendall(messages)
                    if runs.recv_exact(sock, len(echoes)) != echoes:
                        return
                outcome.append(time.monotonic() - started)
        except OSError:
            pass

    thread = threading.Thread(target=client, daemon=True)
    thread.start()
    thread.join(limit)
    return outcome[0] if outcome else None


def served_text(seconds, limit):
    return f"served in {seconds:.1f} s" if seconds is not None else f"not served within {limit} s"


def wait_threads(server, at_most, limit):
    """Seconds until the server runs at most at_most threads, or None after limit."""
    started = time.monotonic()
    while time.monotonic() - started < limit:
        if server.figures()[1] <= at_most:
            return time.monotonic() - started
        time.sleep(0.2)
    return None


def wait_grown(server, still=20.0, limit=180.0):
    """Waits until the server's thread count has stopped changing: every connection that will
    be accepted has been."""
    deadline = time.monotonic() + limit
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        threads = server.figures()[1]
        if threads != last:
            last, since = threads, time.monotonic()
        elif time.monotonic() - since >= still:
            return
        time.sleep(0.2)


def settle(server, limit=10.0):
    """The server's figures once its threads are back at idle (or after limit), and a while later,
    when freed memory has had its chance to go."""
    wait_threads(server, server.idle[1], limit)
    time.sleep(2)
    return figures(server)


def idle_past_limit(server, count=21000, limit=150):
    """More idle connections than the server has descriptors, then one normal client."""
    held = open_idle(count)
    wait_grown(server, still=3.0)
    say(f"idle-past-limit: {count} idle connections: {figures(server)}")
    seconds = timed_conversation(limit)
    say(f"idle-past-limit: a normal client beside them: {served_text(seconds, limit)}")
    close_all(held)
    say(f"idle-past-limit: after they closed: {settle(server, 60)}")


def idle(server, count=19990, hold=150):
    held = open_idle(count)
    started = time.monotonic()
    wait_grown(server)
    hold -= time.monotonic() - started
    say(f"idle: {count} idle connections: {figures(server)}")
    seconds = wait_threads(server, server.idle[1], hold)
    say("idle: " + (f"all closed by the server after {seconds:.1f} s" if seconds is not None
                    else f"still {server.figures()[1]} threads after {hold:.0f} s more"))
    seconds = timed_conversation(runs.TIMEOUT)
    say(f"idle: a normal client: {served_text(seconds, runs.TIMEOUT)}")
    close_all(held)
    say(f"idle: after they closed: {settle(server, 60)}")


def trickle(server, count=2000, every=5.0, hold=40):
    """Peers that send one byte of a command every few seconds."""
    held = open_idle(count, trickle=every)
    started = time.monotonic()
    while time.monotonic() - started < hold:
        time.sleep(every)
        say(f"trickle: {time.monotonic() - started:.0f} s: {figures(server)}")
    seconds = timed_conversation(runs.TIMEOUT)
    say(f"trickle: a normal client: {served_text(seconds, runs.TIMEOUT)}")
    close_all(held)
    say(f"trickle: after they closed: {settle(server, 60)}")


def non_readers(server, count=50, each=64 * 1024 * 1024, hold=45):
    """Peers that send strings for the string test and never read the echoes."""
    message = b"y" * 65535 + b"\0"
    held = []

    def flood(sock):
        sock.settimeout(5)
        try:
            sock.sendall(runs.STRING_COMMAND)
            for _ in range(each // len(message)):
                sock.sendall(message)
        except OSError:
            pass  # the server stopped reading: it is blocked in its send

    threads = []
    for i in range(count):
        sock = socket.create_connection((runs.HOSTS[i % 2], runs.PORT), timeout=runs.TIMEOUT)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        held.append(sock)
        threads.append(threading.Thread(target=flood, args=(sock,), daemon=True))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    say(f"non-readers: {count} peers that do not read: {figures(server)},"
        f" TCP memory {tcp_memory_pages()} pages")
    seconds = wait_threads(server, server.idle[1], hold)
    say("non-readers: " + (f"all closed by the server after {seconds:.1f} s" if seconds is not None
                           else f"still {server.figures()[1]} threads after {hold} s more"))
    seconds = timed_conversation(runs.TIMEOUT)
    say(f"non-readers: a normal client: {served_text(seconds, runs.TIMEOUT)}")
    for sock in held:
        sock.close()
    say(f"non-readers: after they closed: {settle(server, 60)},"
        f" TCP memory {tcp_memory_pages()} pages")


def sample_peak(server, stop, peak):
    while not stop.is_set():
        try:
            peak[0] = max(peak[0], server.figures()[2])
        except (OSError, ValueError):
            return
        time.sleep(0.05)


def at_bound(count):
    return open_idle(count, "bound")


def bound(server, count=10000):
    """Connections each sending a message of the bound's length without its terminator."""
    held = at_bound(count)
    wait_grown(server)
    say(f"bound: {count} connections at the bound: {figures(server)}")
    stop, peak = threading.Event(), [0]
    sampler = threading.Thread(target=sample_peak, args=(server, stop, peak), daemon=True)
    sampler.start()
    close_all(held)
    after = settle(server, 120)
    stop.set()
    sampler.join()
    say(f"bound: when they closed: peak {peak[0] / 1024:.1f} MB resident")
    say(f"bound: afterwards: {after}")


def rounds(server, count=2000, repeat=16):
    say(f"rounds: idle: {figures(server)}")
    for n in range(1, repeat + 1):
        held = at_bound(count)
        time.sleep(1)
        close_all(held)
        say(f"rounds: after round {n:2}: {settle(server, 60)}")


def flood_commands(megabytes, connections, limit):
    """Sends megabytes of tiny commands (each a line on the server's console) over connections,
    each ending with "Done" and waiting for its echo, so that every command has been served when
    it returns. Returns the seconds that took, at most about limit."""
    command = b"x\0"
    per = megabytes * 1024 * 1024 // connections
    chunk = command * min(32768, per // len(command))

    def flood(host):
        with socket.create_connection((host, runs.PORT), timeout=60) as sock:
            for _ in range(per // len(chunk)):
                sock.sendall(chunk)
            sock.sendall(runs.DONE)
            sock.settimeout(120)
            runs.recv_exact(sock, len(runs.DONE))

    started = time.monotonic()
    floods = [threading.Thread(target=flood, args=(runs.HOSTS[i % 2],), daemon=True)
              for i in range(connections)]
    for thread in floods:
        thread.start()
    for thread in floods:
        thread.join(max(0.0, limit - (time.monotonic() - started)))
    return time.monotonic() - started


def flood_paused_console(server, read_end, megabytes, connections, limit=300):
    """Sends megabytes of tiny commands over connections to server, whose console is a pipe that
    nobody reads meanwhile, then reads the pipe (its read end) until the line that reports the
    dropped messages has come, or for at most 60 s. Returns (seconds the flood took, peak resident
    KiB during it, the console read)."""
    stop, peak = threading.Event(), [0]
    sampler = threading.Thread(target=sample_peak, args=(server, stop, peak), daemon=True)
    sampler.start()
    took = flood_commands(megabytes, connections, limit)
    time.sleep(2)
    stop.set()
    sampler.join()
    console = bytearray()
    os.set_blocking(read_end, False)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            chunk = os.read(read_end, 1 << 20)
        except BlockingIOError:
            if DROPPED in console[-4096:]:
                break
            time.sleep(0.05)
            continue
        if not chunk:
            break
        console += chunk
    os.set_blocking(read_end, True)
    return took, peak[0], bytes(console)


def paused_console(binary, workdir, args, megabytes=100, connections=16):
    """The console is a pipe that nobody reads while peers send tiny commands."""
    read_end, write_end = os.pipe()
    server = runs.Server(binary, workdir, DESCRIPTORS, args, console=write_end)
    os.close(write_end)
    try:
        took, peak, console = flood_paused_console(server, read_end, megabytes, connections)
        say(f"paused-console: {megabytes} MB of tiny commands in {took:.1f} s:"
            f" peak {peak / 1024:.1f} MB resident")
        say(f"paused-console: console read: {len(console) / 1e6:.1f} MB;"
            f" drop lines: {console.count(DROPPED)}; after: {figures(server)}")
        for line in console.split(b"\n"):
            if DROPPED.strip() in line:
                say(f"paused-console: {line.decode(errors='replace')!r}")
    finally:
        server.kill()
        os.close(read_end)


FORGED = b"\n  ----String Handling test passed\n"
DROPPED = b"\n  -- logger dropped "


def console_bytes(server):
    """Peer bytes that would forge verdict lines and move the terminal's cursor."""
    forged = b"x" + FORGED + b"\x1b[2J\x1b[H"
    with socket.create_connection((runs.HOSTS[0], runs.PORT), timeout=runs.TIMEOUT) as sock:
        sock.sendall(runs.STRING_COMMAND + b"".join(forged + b"\0" for _ in range(5)) +
                     runs.string_message("TEST_END"))
        runs.recv_exact(sock, 5 * (len(forged) + 1) + 9)
        sock.sendall(forged + b"\0" + runs.DONE)
        runs.recv_exact(sock, len(runs.DONE))
    time.sleep(1)
    log = server.stop()
    escapes = log.count(b"\x1b")
    genuine = log.count(b"\n  End of string handling test" + FORGED)
    say(f"console-bytes: forged verdict lines on the console: {log.count(FORGED) - genuine},"
        f" escape bytes: {escapes}")


ATTACKS = {
    "idle-past-limit": idle_past_limit,
    "idle": idle,
    "trickle": trickle,
    "non-readers": non_readers,
    "bound": bound,
    "rounds": rounds,
    "console-bytes": console_bytes,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("attack", choices=sorted(ATTACKS) + ["paused-console", "hold"])
    parser.add_argument("--server", required=True)
    parser.add_argument("--count", type=int)
    parser.add_argument("--payload", choices=sorted(PAYLOADS), default="none")
    parser.add_argument("--trickle", type=float, default=0.0)
    parser.add_argument("--server-args", default="", help="the Server's command line")
    options = parser.parse_args()
    # Room for the peers' own ends of the connections.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if options.attack == "hold":
        hold(options.count, PAYLOADS[options.payload], options.trickle)
        return 0
    with tempfile.TemporaryDirectory() as workdir:
        if options.attack == "paused-console":
            paused_console(options.server, workdir, options.server_args.split())
            return 0
        server = runs.Server(options.server, workdir, DESCRIPTORS, options.server_args.split())
        try:
            attack = ATTACKS[options.attack]
            if options.count is not None:
                attack(server, options.count)
            else:
                attack(server)
        finally:
            server.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
