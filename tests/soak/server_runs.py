#!/usr/bin/env python3
"""Soak and fault runs against the real Server program on TCP port 28195, loopback only.

Each run starts one Server, drives it with clients that speak the wire format (a string is its
bytes and a 0x00 byte, a buffer is 20 bytes) and checks what it sees: every echo byte for byte,
the verdicts and closing lines in the server's log, and the server's descriptors, threads and
resident memory read from /proc. Every loop is bounded in count and time.

    server_runs.py RUN --server PATH      RUN: soak, descriptor-shortage, connection-cap,
                                               bound-rounds, idle-limits, killed-clients,
                                               hostile-input, long-string, throwing-handler (its
                                               PATH is the soak_throwing_server program),
                                               held-connections (the event mode, in a network
                                               namespace of its own)
    server_runs.py RUN --server PATH --event-loop   the same run, Server in the event mode
"""

import argparse
import concurrent.futures
import os
import random
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import library_lines  # noqa: E402  (the library's console lines)

PORT = 28195
HOSTS = ("127.0.0.1", "::1")
TIMEOUT = 10.0  # seconds for any one exchange with the server

TEXTS = [f"Hello World #{n}" for n in range(1, 6)]


def string_message(text):
    return text.encode() + b"\0"


def buffer_message(text):
    return (text.encode() + b"." * 19)[:19] + b"\0"


STRING_COMMAND = string_message("TEST_STRING_HANDLING")
BUFFER_COMMAND = string_message("TEST_BUFFER_HANDLING")
DONE = string_message("Done")
STRING_MESSAGES = [string_message(t) for t in TEXTS + ["TEST_END"]]
BUFFER_MESSAGES = [buffer_message(t) for t in TEXTS + ["TEST_END"]]
STRINGS = b"".join(STRING_MESSAGES)
BUFFERS = b"".join(BUFFER_MESSAGES)

class Mode:
    """How Server serves its connections: the flags that choose it, and the name its runs print."""

    def __init__(self, name, flags):
        self.name, self.flags = name, flags


# A thread per connection; the event loop on a few threads.
MODES = (Mode("", []), Mode("event loop ", ["--event-loop", "--workers", "2"]))

STRING_PASSED = b"\n  ----String Handling test passed\n"
STRING_FAILED = b"\n  ----String Handling test failed\n"
BUFFER_PASSED = b"\n  ----Buffer Handling test passed\n"
BUFFER_FAILED = b"\n  ----Buffer Handling test failed\n"
CLOSING = b"\n  ClientHandler socket connection closing"
TERMINATING = b"\n  ClientHandler thread terminating"
MAX_MESSAGE = 65536  # the longest string message the server takes
OVER_LONG = b"\n  server rcvd message longer than 65536 bytes"


class RunFailed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise RunFailed(message)


# ---- clients -------------------------------------------------------------------------------


def connect(host):
    return socket.create_connection((host, PORT), timeout=TIMEOUT)


def recv_exact(sock, count):
    """Up to count bytes; fewer only when the server closes first."""
    data = bytearray()
    while len(data) < count:
        # The server sends a string's terminator in a send of its own, which Nagle's algorithm
        # holds back until the content is acknowledged; a delayed acknowledgement (up to 40 ms)
        # would stall every conversation, so acknowledge at once.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def conversation_steps():
    """The client's side of a full conversation as ("send" | "recv", bytes) steps. Each message
    and each reply is split in two, so a client can stop in the middle of one as well."""
    steps = []

    def send(message):
        half = len(message) // 2
        steps.extend([("send", message[:half]), ("send", message[half:])])

    def receive(reply):
        half = len(reply) // 2
        steps.extend([("recv", reply[:half]), ("recv", reply[half:])])

    for command, messages, echoes in ((STRING_COMMAND, STRING_MESSAGES, STRINGS),
                                      (BUFFER_COMMAND, BUFFER_MESSAGES, BUFFERS)):
        send(command)
        for message in messages:
            send(message)
        receive(echoes)
    send(DONE)
    receive(DONE)
    return steps


STEPS = conversation_steps()


def run_steps(sock, steps):
    for kind, data in steps:
        if kind == "send":
            sock.sendall(data)
        else:
            got = recv_exact(sock, len(data))
            expect(got == data, f"expected {data!r}, received {got!r}")


def exchange(sock, host):
    """The tests and the closing Done of a conversation on a connected socket, sending each test
    whole before reading its echoes."""
    for messages, echoes in ((STRING_COMMAND + STRINGS, STRINGS),
                             (BUFFER_COMMAND + BUFFERS, BUFFERS), (DONE, DONE)):
        sock.sendall(messages)
        got = recv_exact(sock, len(echoes))
        expect(got == echoes, f"{host}: expected {echoes!r}, received {got!r}")


def converse(host):
    """One full conversation."""
    with connect(host) as sock:
        exchange(sock, host)
        sock.shutdown(socket.SHUT_WR)
        expect(recv_exact(sock, 1) == b"", f"{host}: the server sent more after Done")


def sent_bytes(kill_at):
    return b"".join(data for kind, data in STEPS[:kill_at] if kind == "send")


def expected_verdicts(kill_at):
    """(string verdicts, buffer verdicts) the server logs for a client that stops after
    kill_at steps: a test is judged once its command has arrived whole."""
    sent = sent_bytes(kill_at)
    string_test = sent.startswith(STRING_COMMAND)
    buffer_test = len(sent) >= len(STRING_COMMAND + STRINGS + BUFFER_COMMAND)
    return int(string_test), int(buffer_test)


def killable_client(host, kill_at):
    """Child process: runs kill_at steps, says "ready" and waits to be killed."""
    with connect(host) as sock:
        run_steps(sock, STEPS[:kill_at])
        print("ready", flush=True)
        time.sleep(60)
    sys.exit("killable client was not killed")


# ---- the server ----------------------------------------------------------------------------


def listening_inodes(pid, port):
    """Inodes of the sockets listening on port in the network namespace of process pid."""
    inodes = set()
    for table in (f"/proc/{pid}/net/tcp", f"/proc/{pid}/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(fields[9])
    return inodes


class Server:
    """One Server process with its console in a file and its standard input held open. Its
    command line is launcher (for example the command that enters a network namespace), then
    binary, then arguments."""

    def __init__(self, binary, workdir, descriptor_limit=None, arguments=(), launcher=(),
                 console=None):
        """console: a descriptor to take the console instead of the log file."""
        self.log_path = os.path.join(workdir, "server.log")
        if descriptor_limit is not None:
            # No more than this process may give.
            descriptor_limit = min(descriptor_limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
        self.descriptor_limit = descriptor_limit
        limits = None
        if descriptor_limit is not None:
            def limits():
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([*launcher, binary, *arguments],
                                            stdin=subprocess.PIPE,
                                            stdout=log if console is None else console,
                                            stderr=subprocess.STDOUT, preexec_fn=limits)
        self.pid = self.process.pid
        self.log = b""
        self.wait_listening()
        self.idle = self.wait_steady()
        print(f"server {self.pid}: idle with {self.idle[0]} descriptors, {self.idle[1]} threads,"
              f" {self.idle[2]} KiB resident")

    def wait_listening(self, limit=10.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if not self.alive():
                raise RunFailed("Server exited at start-up:\n" + self.stop_log())
            mine = set()
            for fd in os.listdir(f"/proc/{self.pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{self.pid}/fd/{fd}")
                except OSError:
                    continue  # closed meanwhile
                if target.startswith("socket:["):
                    mine.add(target[8:-1])
            if mine & listening_inodes(self.pid, PORT):
                return
            time.sleep(0.05)
        raise RunFailed(f"Server does not listen on port {PORT}:\n" + self.stop_log())

    def figures(self):
        """(open descriptors, threads, resident KiB)."""
        fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        status = {}
        with open(f"/proc/{self.pid}/status") as lines:
            for line in lines:
                key, _, value = line.partition(":")
                status[key] = value.split()
        return fds, int(status["Threads"][0]), int(status["VmRSS"][0])

    def wait_steady(self, limit=10.0, still=0.5):
        """Figures once descriptors and threads have not changed for a while."""
        deadline = time.monotonic() + limit
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            now = self.figures()
            if last is None or now[:2] != last[:2]:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= still:
                return now
            time.sleep(0.05)
        return last

    def wait_idle(self, limit=30.0):
        """Figures once descriptors and threads are back at the idle level, or fail."""
        deadline = time.monotonic() + limit
        while True:
            now = self.figures()
            if now[:2] == self.idle[:2]:
                return now
            if time.monotonic() > deadline:
                raise RunFailed(f"not back at idle within {limit:.0f} s: {now[0]} descriptors,"
                                f" {now[1]} threads (idle: {self.idle[0]}, {self.idle[1]})")
            time.sleep(0.05)

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Sends the key (closes standard input), waits for the exit and reads the console."""
        self.process.stdin.close()
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise RunFailed("Server did not end after its key")
        with open(self.log_path, "rb") as log:
            self.log = log.read()
        expect(status == 0, f"Server exited with status {status}")
        expect(b"-- bind failed" not in self.log, f"Server could not bind port {PORT}")
        return self.log

    def stop_log(self):
        if self.alive():
            self.process.kill()
        self.process.wait()
        with open(self.log_path, "rb") as log:
            return log.read()[-2000:].decode(errors="replace")

    def kill(self):
        if self.alive():
            self.process.kill()
            self.process.wait()


def verdicts(log):
    return {name: log.count(line) for name, line in
            (("string passed", STRING_PASSED), ("string failed", STRING_FAILED),
             ("buffer passed", BUFFER_PASSED), ("buffer failed", BUFFER_FAILED),
             ("closing", CLOSING), ("terminating", TERMINATING))}


def expect_closed_all(counts, connections):
    expect(counts["closing"] == connections and counts["terminating"] == connections,
           f"closing lines for {counts['closing']}/{counts['terminating']} of {connections}"
           " connections")


def run_parallel(tasks, workers):
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for future in [pool.submit(task) for task in tasks]:
            future.result()


# ---- the runs ------------------------------------------------------------------------------


def soak(server, conversations=10000, first=100, rss_slack_kib=1024):
    """Full conversations one after another; the server's figures after the run must be back at
    their level after the first hundred."""
    started = time.monotonic()
    for i in range(first):
        converse(HOSTS[i % 2])
    after_first = server.wait_idle()
    for i in range(first, conversations):
        converse(HOSTS[i % 2])
    after_all = server.wait_idle()
    elapsed = time.monotonic() - started
    print(f"soak: {conversations} conversations in {elapsed:.1f} s")
    for name, figures in (("idle", server.idle), (f"after {first}", after_first),
                          (f"after {conversations}", after_all)):
        print(f"soak: {name:>12}: {figures[0]} descriptors, {figures[1]} threads,"
              f" {figures[2]} KiB resident")
    expect(after_all[:2] == after_first[:2], "descriptors or threads grew during the soak")
    expect(after_all[2] <= after_first[2] + rss_slack_kib,
           f"resident memory grew by {after_all[2] - after_first[2]} KiB during the soak")
    counts = verdicts(server.stop())
    print(f"soak: server log: {counts}")
    expect(counts["string passed"] == conversations and counts["buffer passed"] == conversations,
           "not every verdict passed")
    expect(counts["string failed"] == 0 and counts["buffer failed"] == 0, "a verdict failed")
    expect_closed_all(counts, conversations)


def descriptor_shortage(server, hogs=150, later=20):
    """More clients at once than the server has descriptors, with its connection cap off
    (--max-connections 0); once they leave, every later client is served normally."""
    held = []
    try:
        for i in range(hogs):
            sock = connect(HOSTS[i % 2])
            sock.sendall(STRING_COMMAND + string_message(TEXTS[0]))
            held.append(sock)
        # The server takes connections until its descriptors run out.
        deadline = time.monotonic() + TIMEOUT
        while server.figures()[0] < server.descriptor_limit and time.monotonic() < deadline:
            time.sleep(0.05)
        at_limit = server.figures()
        print(f"shortage: {hogs} clients held, server at {at_limit[0]} of"
              f" {server.descriptor_limit} descriptors, {at_limit[1]} threads")
        expect(at_limit[0] >= server.descriptor_limit, "the server never ran out of descriptors")
        # Keep the shortage up long enough for the accept back-off to reach its longest pause.
        time.sleep(2)
    finally:
        for sock in held:
            sock.close()
    started = time.monotonic()
    for i in range(later):
        converse(HOSTS[i % 2])
    run_parallel([lambda i=i: converse(HOSTS[i % 2]) for i in range(later)], workers=10)
    print(f"shortage: {2 * later} later clients served in {time.monotonic() - started:.1f} s")
    after = server.wait_idle()
    print(f"shortage: back at idle: {after[0]} descriptors, {after[1]} threads")
    log = server.stop()
    counts = verdicts(log)
    print(f"shortage: server log: {counts}")
    expect(b"-- server accept failed with error: 24" in log, "no accept failed for lack of"
           " descriptors (EMFILE)")
    expect(counts["buffer passed"] >= 2 * later, "later clients' buffer tests did not pass")
    expect_closed_all(counts, hogs + 2 * later)


def killed_clients(server, killed=120, normal=60, seed=2195):
    """Clients killed with SIGKILL at random points of the conversation, among normal ones."""
    rng = random.Random(seed)
    points = [rng.randrange(len(STEPS) + 1) for _ in range(killed)]
    hosts = [rng.choice(HOSTS) for _ in range(killed)]

    def kill_one(i):
        child = subprocess.Popen([sys.executable, __file__, "killable-client", "--host",
                                  hosts[i], "--kill-at", str(points[i])],
                                 stdout=subprocess.PIPE)
        try:
            ready, _, _ = select.select([child.stdout], [], [], TIMEOUT)
            line = child.stdout.readline() if ready else b""
            expect(line == b"ready\n", f"client to be killed after {points[i]} steps never got"
                   " there")
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()

    tasks = [lambda i=i: kill_one(i) for i in range(killed)]
    tasks += [lambda i=i: converse(HOSTS[i % 2]) for i in range(normal)]
    rng.shuffle(tasks)
    started = time.monotonic()
    run_parallel(tasks, workers=16)
    print(f"killed: {killed} clients killed, {normal} normal clients passed in"
          f" {time.monotonic() - started:.1f} s")
    after = server.wait_idle()
    print(f"killed: back at idle: {after[0]} descriptors, {after[1]} threads")
    counts = verdicts(server.stop())
    print(f"killed: server log: {counts}")
    string_expected = normal + sum(expected_verdicts(p)[0] for p in points)
    buffer_expected = normal + sum(expected_verdicts(p)[1] for p in points)
    expect(counts["string passed"] + counts["string failed"] == string_expected,
           f"{string_expected} string verdicts expected")
    expect(counts["buffer passed"] + counts["buffer failed"] == buffer_expected,
           f"{buffer_expected} buffer verdicts expected")
    expect(counts["string passed"] >= normal and counts["buffer passed"] >= normal,
           "a normal client's verdict failed")
    expect_closed_all(counts, killed + normal)


def hostile_input(server, seed=28195):
    """Random bytes, a 1 MiB string without terminator and connections that never send, with
    normal clients served beside them."""
    rng = random.Random(seed)
    connections = 0
    errors = []

    def drain(sock):
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass  # a reset from the server also ends the connection

    def send_and_drain(payload, host):
        with connect(host) as sock:
            sock.settimeout(TIMEOUT * 6)
            reader = threading.Thread(target=drain, args=(sock,), daemon=True)
            reader.start()
            try:
                sock.sendall(payload)
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # the server may end the conversation (an empty command) before the end
            reader.join(TIMEOUT * 6)
            if reader.is_alive():
                errors.append("the server did not close a hostile connection")

    random_streams = []
    for prefix in (b"", b"", STRING_COMMAND, BUFFER_COMMAND):
        stream = bytearray(range(256)) + rng.randbytes(64 * 1024)
        rng.shuffle(stream)
        random_streams.append(prefix + bytes(stream))
    long_string = bytes(b % 255 + 1 for b in rng.randbytes(1024 * 1024))

    idle_connections = []
    for i in range(32):
        sock = connect(HOSTS[i % 2])
        # Some never send at all, some stop in the middle of a message.
        sock.sendall([b"", b"TEST_STR", BUFFER_COMMAND + b"Hello W", STRING_COMMAND + b"Hel"][i % 4])
        idle_connections.append(sock)
    connections += len(idle_connections)

    senders = [threading.Thread(target=send_and_drain, args=(payload, HOSTS[i % 2]))
               for i, payload in enumerate(random_streams + [long_string])]
    connections += len(senders)
    for sender in senders:
        sender.start()
    # Normal clients, one after another, for as long as the hostile senders are at work.
    started = time.monotonic()
    served = 0
    while served < 10 or (any(sender.is_alive() for sender in senders) and served < 20000
                          and time.monotonic() - started < TIMEOUT * 12):
        converse(HOSTS[served % 2])
        served += 1
    print(f"hostile: {served} normal clients served beside {len(senders)} hostile senders and"
          f" {len(idle_connections)} silent connections in {time.monotonic() - started:.1f} s")
    connections += served
    for sender in senders:
        sender.join(TIMEOUT)
    expect(not any(sender.is_alive() for sender in senders), "a hostile sender did not finish")
    expect(not errors, "; ".join(errors))
    expect(server.alive(), "Server died")
    during = server.figures()
    print(f"hostile: with the silent connections open: {during[0]} descriptors,"
          f" {during[1]} threads")
    for sock in idle_connections:
        sock.close()
    converse(HOSTS[0])
    connections += 1
    after = server.wait_idle()
    print(f"hostile: back at idle: {after[0]} descriptors, {after[1]} threads")
    log = server.stop()
    counts = verdicts(log)
    print(f"hostile: server log: {counts}")
    expect(OVER_LONG in log, "the 1 MiB string was not reported as over-long")
    expect(long_string[:MAX_MESSAGE + 1] not in log, "the 1 MiB string was logged")
    expect(counts["string passed"] >= served + 1 and counts["buffer passed"] >= served + 1,
           "normal clients' verdicts missing")
    expect_closed_all(counts, connections)


THREW = library_lines.text("handlerThrew")
THREW_NON_STANDARD = library_lines.text("handlerThrewOther")


def converse_or_closed(host):
    """A full conversation, or a connection the server closes before it answers anything:
    True when served, False when closed."""
    try:
        converse(host)
        return True
    except RunFailed as error:
        # A close before any reply shows as an empty echo; anything else is a real failure.
        expect(str(error).endswith("received b''"), str(error))
    except (ConnectionResetError, BrokenPipeError):
        pass  # closed with the rest of the test unread
    return False


def throwing_handler(server, conversations=10000, first=200, parallel=1000, rss_slack_kib=1024):
    """Against a listener whose handler throws on every other connection: one after another
    they alternate, served and closed; side by side half of them are served. The process stays
    up, and its descriptors, threads and memory stay where they were after the first ones."""
    started = time.monotonic()
    for i in range(first):
        expect(converse_or_closed(HOSTS[i % 2]) == (i % 2 == 0),
               f"connection {i}: {'closed' if i % 2 == 0 else 'served'} out of turn")
    after_first = server.wait_idle()
    for i in range(first, conversations):
        expect(converse_or_closed(HOSTS[i % 2]) == (i % 2 == 0),
               f"connection {i}: {'closed' if i % 2 == 0 else 'served'} out of turn")
    outcomes = []
    run_parallel([lambda i=i: outcomes.append(converse_or_closed(HOSTS[i % 2]))
                  for i in range(parallel)], workers=16)
    expect(server.alive(), "the process ended")
    after_all = server.wait_idle()
    elapsed = time.monotonic() - started
    served = conversations // 2 + sum(outcomes)
    thrown = conversations - conversations // 2 + parallel - sum(outcomes)
    print(f"throwing: {conversations} connections one after another and {parallel} side by side"
          f" in {elapsed:.1f} s: {served} served, {thrown} closed by a throwing handler")
    for name, figures in (("idle", server.idle), (f"after {first}", after_first),
                          (f"after {conversations + parallel}", after_all)):
        print(f"throwing: {name:>12}: {figures[0]} descriptors, {figures[1]} threads,"
              f" {figures[2]} KiB resident")
    expect(sum(outcomes) == parallel // 2, f"{sum(outcomes)} of {parallel} served side by side")
    expect(after_all[:2] == after_first[:2], "descriptors or threads grew")
    expect(after_all[2] <= after_first[2] + rss_slack_kib,
           f"resident memory grew by {after_all[2] - after_first[2]} KiB")
    log = server.stop()
    counts = verdicts(log)
    threw = {"standard": log.count(THREW), "non-standard": log.count(THREW_NON_STANDARD)}
    print(f"throwing: server log: {counts}, handler threw: {threw}")
    expect(counts["string passed"] == served and counts["buffer passed"] == served,
           "not every served conversation passed")
    expect(counts["string failed"] == 0 and counts["buffer failed"] == 0, "a verdict failed")
    expect_closed_all(counts, served)
    # The throwing connections take turns: runtime_error, bad_alloc, int.
    expect(threw["standard"] + threw["non-standard"] == thrown,
           f"{thrown} handler exceptions expected in the log")
    expect(threw["non-standard"] == thrown // 3, "non-standard exceptions missing from the log")
    expect(log.count(THREW + b"std::bad_alloc") == (thrown + 1) // 3,
           "bad_alloc exceptions missing from the log")


def long_string(server, size=100 * 1024 * 1024, before=50, after=50, workers=8,
                rss_slack_kib=16 * 1024):
    """A 100 MiB string without terminator sent to the server while normal clients hold their
    conversations beside it: the server takes no more of it than its bound, its memory stays
    near idle, and every normal client is served."""
    stop = threading.Event()
    served = [0]
    failures = []
    lock = threading.Lock()
    peak = [server.idle[2]]

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], server.figures()[2])
            time.sleep(0.01)

    def normal_client(worker):
        while not stop.is_set():
            try:
                converse(HOSTS[worker % 2])
            except (RunFailed, OSError) as error:
                failures.append(str(error))
                return
            with lock:
                served[0] += 1

    def wait_served(count, limit=TIMEOUT * 6):
        deadline = time.monotonic() + limit
        while served[0] < count and not failures and time.monotonic() < deadline:
            time.sleep(0.01)

    sent = [0]

    def send_long():
        chunk = b"x" * (1024 * 1024)
        with connect(HOSTS[0]) as sock:
            sock.settimeout(TIMEOUT * 6)
            try:
                while sent[0] < size:
                    sock.sendall(chunk)
                    sent[0] += len(chunk)
                sock.shutdown(socket.SHUT_WR)
                while sock.recv(65536):
                    pass
            except OSError:
                pass  # the server closes once the string passes its bound

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    clients = [threading.Thread(target=normal_client, args=(i,), daemon=True)
               for i in range(workers)]
    for client in clients:
        client.start()
    started = time.monotonic()
    wait_served(before)
    at_start = served[0]
    sender = threading.Thread(target=send_long, daemon=True)
    sender.start()
    sender.join(TIMEOUT * 6)
    sender_done = not sender.is_alive()
    wait_served(served[0] + after)
    stop.set()
    for client in clients:
        client.join(TIMEOUT * 3)
    sampler.join(TIMEOUT)
    print(f"long: a {size // (1024 * 1024)} MiB string without terminator, {sent[0] // 1024} KiB"
          f" of it sent before the server closed; {served[0]} normal clients served beside it"
          f" ({at_start} before it) in {time.monotonic() - started:.1f} s")
    print(f"long: resident memory: {server.idle[2]} KiB idle, {peak[0]} KiB at the peak")
    expect(sender_done, "the sender of the long string never finished")
    expect(not failures, "a normal client failed: " + "; ".join(failures[:3]))
    expect(not any(client.is_alive() for client in clients), "a normal client did not finish")
    expect(served[0] >= before + after, f"only {served[0]} normal clients served")
    expect(sent[0] < size, "the server took the whole string")
    expect(peak[0] <= server.idle[2] + rss_slack_kib,
           f"resident memory rose by {peak[0] - server.idle[2]} KiB")
    after_all = server.wait_idle()
    print(f"long: back at idle: {after_all[0]} descriptors, {after_all[1]} threads,"
          f" {after_all[2]} KiB resident")
    log = server.stop()
    counts = verdicts(log)
    print(f"long: server log: {counts}")
    expect(log.count(OVER_LONG) == 1, "the long string was not reported once as over-long")
    expect(counts["string passed"] == served[0] and counts["buffer passed"] == served[0],
           "normal clients' verdicts missing")
    expect_closed_all(counts, served[0] + 1)


def connection_cap(server, hogs=150, later=20):
    """More clients at once than the server has descriptors, with its default cap: it never runs
    out of descriptors, and the clients beyond the cap are served as places free."""
    held = []
    for i in range(hogs):
        sock = connect(HOSTS[i % 2])
        sock.sendall(STRING_COMMAND + string_message(TEXTS[0]))
        held.append(sock)
    time.sleep(1)
    at_cap = server.figures()
    print(f"cap: {hogs} clients held, server at {at_cap[0]} of {server.descriptor_limit}"
          f" descriptors, {at_cap[1]} threads")
    expect(at_cap[0] < server.descriptor_limit, "the server ran out of descriptors")
    waiting = [threading.Thread(target=converse, args=(HOSTS[i % 2],)) for i in range(later)]
    for thread in waiting:
        thread.start()
    time.sleep(0.5)
    for sock in held:
        sock.close()
    started = time.monotonic()
    for thread in waiting:
        thread.join(TIMEOUT * 3)
    expect(not any(thread.is_alive() for thread in waiting), "a client beyond the cap was not"
           " served once places freed")
    print(f"cap: {later} clients waiting beyond the cap served in"
          f" {time.monotonic() - started:.1f} s after places freed")
    log = server.stop()
    counts = verdicts(log)
    print(f"cap: server log: {counts}")
    expect(b"-- server accept failed with error: 24" not in log, "an accept ran out of"
           " descriptors")
    expect(counts["buffer passed"] == later, "the waiting clients' buffer tests did not pass")
    expect_closed_all(counts, hogs + later)


def bound_rounds(server, rounds=16, connections=2000, resident_limit_kib=16 * 1024,
                 slack_kib=2048):
    """Rounds of connections that each send a message as long as the bound without its
    terminator and close: after every round the server's memory is back under the limit, and the
    rounds do not climb."""
    payload = b"z" * MAX_MESSAGE
    after = []
    started = time.monotonic()
    for n in range(rounds):
        held = []
        for i in range(connections):
            sock = connect(HOSTS[i % 2])
            try:
                sock.sendall(payload)
            except OSError:
                pass
            held.append(sock)
        # Every connection is being served before they all close.
        deadline = time.monotonic() + TIMEOUT * 6
        while server.figures()[1] < server.idle[1] + connections and time.monotonic() < deadline:
            time.sleep(0.05)
        during = server.figures()
        for sock in held:
            sock.close()
        after.append(server.wait_idle(limit=TIMEOUT * 6))
        print(f"rounds: round {n + 1:2}: {during[1]} threads, {during[2]} KiB resident while held;"
              f" {after[-1][2]} KiB once they closed")
    print(f"rounds: {rounds} rounds of {connections} in {time.monotonic() - started:.1f} s;"
          f" idle {server.idle[2]} KiB")
    expect(all(figures[2] <= resident_limit_kib for figures in after),
           f"resident memory above {resident_limit_kib} KiB after a round")
    expect(after[-1][2] <= after[0][2] + slack_kib, "resident memory climbed over the rounds")
    log = server.stop()
    expect(log.count(b"... (65536 bytes)") == rounds * connections,
           "not every message at the bound was shown cut")
    expect(payload[:1024] not in log, "a message at the bound was logged whole")


class Peaks:
    """The most descriptors and threads the server has had, sampled from now until stop."""

    def __init__(self, server):
        self.most = [0, 0]
        self.stopped = threading.Event()

        def sample():
            while not self.stopped.is_set():
                fds, threads, _ = server.figures()
                self.most[0], self.most[1] = max(self.most[0], fds), max(self.most[1], threads)
                time.sleep(0.05)

        self.sampler = threading.Thread(target=sample, daemon=True)
        self.sampler.start()

    def stop(self):
        self.stopped.set()
        self.sampler.join()


IDLE_LIMIT = 5  # seconds: the default limits shortened for the idle-limits run


def idle_limits(server, count=None, idle=IDLE_LIMIT):
    """As many idle connections as the server has descriptors, with its limits shortened: the cap
    holds below the descriptor limit, a normal client is served once a place frees, and every
    idle connection is closed by its limit, with its line."""
    import attacks  # the holder processes, each within its own descriptor limit
    count = count or server.descriptor_limit
    sampler = Peaks(server)
    most = sampler.most
    started = time.monotonic()
    held = attacks.Holders(count)
    try:
        # The server is at its cap now: this client waits for a place.
        came = time.monotonic()
        converse(HOSTS[0])
        print(f"idle-limits: a normal client that came {came - started:.1f} s after the first idle"
              f" one was served {time.monotonic() - came:.1f} s later")
        closed = attacks.wait_threads(server, server.idle[1], 6 * idle + 60)
        expect(closed is not None, "idle connections still open")
        print(f"idle-limits: all closed {time.monotonic() - started:.1f} s after the first came")
    finally:
        sampler.stop()
        held.close()
    print(f"idle-limits: {count} idle connections: at most {most[1]} threads and {most[0]} of"
          f" {server.descriptor_limit} descriptors")
    expect(most[0] < server.descriptor_limit, "the server ran out of descriptors")
    after = server.wait_idle()
    time.sleep(1)
    after = server.figures()
    print(f"idle-limits: afterwards: {after[1]} threads, {after[0]} descriptors, {after[2]} KiB"
          " resident")
    log = server.stop()
    line = f"\n  server idle limit of {idle} s reached".encode()
    # Connections the system never handed to accept (its accept queue overflows when thousands
    # connect at once) are not the server's to close; every one it held at once must end by its
    # limit, with its line.
    held_at_once = most[1] - server.idle[1] - 1
    print(f"idle-limits: {log.count(line)} idle limit lines, {held_at_once} connections held at"
          " once")
    expect(log.count(line) >= held_at_once,
           f"{log.count(line)} idle limit lines for {held_at_once} connections held at once")
    expect(after[2] <= 16 * 1024, f"{after[2]} KiB resident afterwards")
    counts = verdicts(log)
    expect(counts["string passed"] == 1 and counts["buffer passed"] == 1,
           "the normal client's verdicts")


HELD_WORKERS = 4  # the event loop threads of the held-connections run


def held_connections(server, count=19000, normal=400, workers=HELD_WORKERS):
    """The event mode holds count idle connections, opened by other processes, while normal
    clients come and go beside them: every normal client is served, the server's threads stay
    at most its loop threads and three more, and it holds every connection at once."""
    import attacks  # the holder processes, each within its own descriptor limit
    sampler = Peaks(server)
    most = sampler.most
    started = time.monotonic()
    held = attacks.Holders(count)
    try:
        # Seconds when the machine is free; on a loaded one a full accept queue sends connects
        # into the system's retries, which back off for up to a minute.
        deadline = time.monotonic() + 180
        while server.figures()[0] < server.idle[0] + count and time.monotonic() < deadline:
            time.sleep(0.1)
        at_hold = server.figures()
        print(f"held: {count} idle connections opened in {time.monotonic() - started:.1f} s;"
              f" the server at {at_hold[0]} descriptors, {at_hold[1]} threads,"
              f" {at_hold[2]} KiB resident ({at_hold[2] - server.idle[2]} KiB over idle,"
              f" {(at_hold[2] - server.idle[2]) * 1024 // count} bytes a connection)")
        expect(at_hold[0] >= server.idle[0] + count,
               f"the server holds {at_hold[0] - server.idle[0]} of {count} connections")
        came = time.monotonic()
        run_parallel([lambda i=i: converse(HOSTS[i % 2]) for i in range(normal)], workers=16)
        print(f"held: {normal} normal clients served beside them in"
              f" {time.monotonic() - came:.1f} s")
        still = server.figures()
        expect(still[0] >= server.idle[0] + count, "idle connections were closed meanwhile")
    finally:
        sampler.stop()
        held.close()
    print(f"held: at most {most[1]} threads and {most[0]} descriptors")
    expect(most[1] <= workers + 3, f"{most[1]} threads for {workers} loop threads")
    after = server.wait_idle(limit=60)
    print(f"held: afterwards: {after[1]} threads, {after[0]} descriptors, {after[2]} KiB resident")
    counts = verdicts(server.stop())
    expect(counts["string passed"] == normal and counts["buffer passed"] == normal,
           f"the normal clients' verdicts: {counts}")
    expect_closed_all(counts, count + normal)


def verdict(name, server, run):
    """Runs run(server), ends the server whatever happens and prints the verdict; returns the
    exit status."""
    try:
        run(server)
    except (RunFailed, OSError) as error:
        print(f"{name}: FAILED: {error}")
        return 1
    finally:
        server.kill()
    print(f"{name}: passed")
    return 0


RUNS = {
    "soak": (soak, None),
    "idle-limits": (idle_limits, 20000),
    "bound-rounds": (bound_rounds, None),
    "descriptor-shortage": (descriptor_shortage, 64),
    "connection-cap": (connection_cap, 64),
    "killed-clients": (killed_clients, None),
    "hostile-input": (hostile_input, None),
    "long-string": (long_string, None),
    "throwing-handler": (throwing_handler, None),
    "held-connections": (held_connections, 20000),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("run", choices=sorted(RUNS) + ["killable-client"])
    parser.add_argument("--server", help="path of the Server program")
    parser.add_argument("--host", default=HOSTS[0])
    parser.add_argument("--kill-at", type=int, default=0)
    parser.add_argument("--event-loop", action="store_true",
                        help="Server serves in the event mode (held-connections always does)")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run == "killable-client":
        killable_client(args.host, args.kill_at)
        return 0

    run, descriptor_limit = RUNS[args.run]
    shortened = [word for flag in ("--idle-timeout", "--message-timeout", "--send-timeout")
                 for word in (flag, str(IDLE_LIMIT))]
    server_args = {"descriptor-shortage": ["--max-connections", "0"],
                   "idle-limits": shortened,
                   "held-connections": ["--event-loop", "--workers", str(HELD_WORKERS)]
                   }.get(args.run, [])
    if args.event_loop and args.run != "held-connections":
        server_args += MODES[1].flags
    if args.run == "held-connections" and not args.in_namespace:
        # Tens of thousands of connections on the port: in a network namespace of the run's own,
        # away from the machine's ports, where it can make one (as root).
        if os.geteuid() != 0 or not shutil.which("unshare"):
            print(f"{args.run}: skipped: it needs root and unshare for a network namespace")
            return 77
        script = " ".join([sys.executable, os.path.abspath(__file__), args.run, "--server",
                           args.server, "--in-namespace"])
        return subprocess.run(["unshare", "-n", "sh", "-c", f"ip link set lo up && {script}"],
                              check=False).returncode
    with tempfile.TemporaryDirectory() as workdir:
        server = Server(args.server, workdir, descriptor_limit, server_args)
        return verdict(args.run, server, run)


if __name__ == "__main__":
    sys.exit(main())
