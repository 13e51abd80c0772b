"""Two test hosts of their own, joined by a link with delay, jitter, loss and partitions.

    Link(delay_ms=100, jitter_ms=20, loss_percent=2) as link:
        link.run(link.server, [...])         a process on the server host
        link.client_command([...])           a command line for the client host whose
                                             localhost is the server
        link.partition(link.client) / link.heal(link.client)
        link.add_ipv6() / link.silence(link.server, address)
        link.cut()                           deletes the client's link

Three network namespaces: the server host, the client host and the wire between them. The wire
holds two bridges, one for each host's veth, each with a tap device; vde_switch (a hub) serves
one tap and wirefilter joins the hub to the other tap, delaying and dropping packets in both
directions. A partition is an nftables table on a host that drops every packet on its link. The
hosts have addresses of the 198.18.0.0/24 test range, which exists only inside these namespaces.

Everything is torn down on leaving the block, on failure, on SIGTERM and on SIGALRM (the
caller's time bound): the processes in the namespaces, the namespaces and the working folder.
A run that was killed outright leaves namespaces named after its process id; the next run
removes them.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SERVER_ADDRESS = "198.18.0.1"
SECOND_SERVER_ADDRESS = "198.18.0.3"
CLIENT_ADDRESS = "198.18.0.2"
# IPv6 addresses of the documentation range, on request (add_ipv6): the resolver puts them
# before the IPv4 ones, as it does a global IPv6 address.
SERVER_ADDRESS6 = "2001:db8::1"
CLIENT_ADDRESS6 = "2001:db8::2"
PREFIX = "sockets-netem-"
TOOLS = ("ip", "nft", "unshare", "mount", "vde_switch", "wirefilter")
PACKAGES = "iproute2 nftables vde-switch vde-wirefilter"
COMMAND_LIMIT = 30  # seconds for one set-up or tear-down command
PROBES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probes.py")

# Everything to one address but the neighbour discovery that finds it: the host looks there and
# silent, rather than unreachable.
SILENCE = """table inet sockets_netem_silent {{
    chain input {{ type filter hook input priority 0; ip6 daddr {0} meta l4proto != ipv6-icmp drop; }}
}}
"""

PARTITION = """table inet sockets_netem {
    chain input { type filter hook input priority 0; iifname "eth0" drop; }
    chain output { type filter hook output priority 0; oifname "eth0" drop; }
}
"""


class Unavailable(Exception):
    """What this machine lacks for the link: root or one of the tools."""


def check_available():
    if os.geteuid() != 0:
        raise Unavailable("needs root, for network and mount namespaces")
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        raise Unavailable(f"{' '.join(missing)} missing (apt-get install {PACKAGES})")


def command(*argv, check=True):
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=COMMAND_LIMIT)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {result.stdout.decode(errors='replace')}")
    return result.stdout.decode()


def namespace_pids(namespace):
    return [int(pid) for pid in command("ip", "netns", "pids", namespace, check=False).split()]


def remove_namespace(namespace):
    """Ends every process in the namespace, then deletes it."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = namespace_pids(namespace)
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while pids and namespace_pids(namespace) and time.monotonic() < deadline:
            time.sleep(0.05)
    command("ip", "netns", "del", namespace, check=False)


def remove_stale():
    """Namespaces left by runs of this harness whose process is gone."""
    for line in command("ip", "netns", "list", check=False).splitlines():
        match = re.match(PREFIX + r"(\d+)-\w+", line)
        if match and not os.path.exists(f"/proc/{match.group(1)}"):
            remove_namespace(match.group(0))


class TimeBound(Exception):
    pass


def _raise_time_bound(signum, frame):
    raise TimeBound(f"signal {signum}: the run's time bound passed, or it was told to stop")


class Link:
    def __init__(self, delay_ms=0, jitter_ms=0, loss_percent=0):
        self.delay_ms, self.jitter_ms, self.loss_percent = delay_ms, jitter_ms, loss_percent
        tag = f"{PREFIX}{os.getpid()}-"
        self.server, self.client, self.wire = tag + "server", tag + "client", tag + "wire"
        self.workdir = None
        self.hosts_file = None

    def __enter__(self):
        check_available()
        signal.signal(signal.SIGTERM, _raise_time_bound)
        signal.signal(signal.SIGALRM, _raise_time_bound)
        remove_stale()
        self.workdir = tempfile.mkdtemp(prefix="sockets-netem-")
        try:
            self._build()
        except BaseException:
            self._tear_down()
            raise
        return self

    def __exit__(self, *exc):
        self._tear_down()
        return False

    def _build(self):
        for namespace in (self.server, self.client, self.wire):
            command("ip", "netns", "add", namespace)
            command("ip", "-n", namespace, "link", "set", "lo", "up")
        wire = ("ip", "-n", self.wire)
        for side, host, address in (("s", self.server, SERVER_ADDRESS),
                                    ("c", self.client, CLIENT_ADDRESS)):
            command(*wire, "link", "add", f"br{side}", "type", "bridge")
            command(*wire, "link", "add", f"v{side}", "type", "veth", "peer", "name", "eth0",
                    "netns", host)
            command(*wire, "tuntap", "add", f"t{side}", "mode", "tap")
            for device in (f"v{side}", f"t{side}"):
                command(*wire, "link", "set", device, "master", f"br{side}")
            for device in (f"br{side}", f"v{side}", f"t{side}"):
                command(*wire, "link", "set", device, "up")
            command("ip", "-n", host, "addr", "add", address + "/24", "dev", "eth0")
            command("ip", "-n", host, "link", "set", "eth0", "up")
        command("ip", "-n", self.server, "addr", "add", SECOND_SERVER_ADDRESS + "/24", "dev",
                "eth0")
        self._start_filter()
        self.hosts_file = os.path.join(self.workdir, "hosts")
        self.set_localhost([SERVER_ADDRESS])
        self._wait_reachable()

    def _start_filter(self):
        switch = os.path.join(self.workdir, "switch")
        log = os.path.join(self.workdir, "vde.log")
        filters = []
        if self.delay_ms or self.jitter_ms:
            filters += ["-d", f"{self.delay_ms}+{self.jitter_ms}"]
        if self.loss_percent:
            filters += ["-l", str(self.loss_percent)]
        with open(log, "ab") as out:
            subprocess.run(["ip", "netns", "exec", self.wire, "vde_switch", "--daemon", "--hub",
                            "--tap", "ts", "--sock", switch], stdin=subprocess.DEVNULL,
                           stdout=out, stderr=out, check=True, timeout=COMMAND_LIMIT)
            # wirefilter ends when its standard input does; through dpipe it damages packets.
            subprocess.run(["ip", "netns", "exec", self.wire, "setsid", "-f", "sh", "-c",
                            'sleep infinity | exec wirefilter -v "$0:tap://tc" "$@"', switch,
                            *filters], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                           check=True, timeout=COMMAND_LIMIT)

    def _wait_reachable(self, limit=20.0):
        """Until the client reaches the server's address (a refused connection will do)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.probe(self.client, "round-trip", SERVER_ADDRESS).returncode == 0:
                return
        with open(os.path.join(self.workdir, "vde.log")) as log:
            raise RuntimeError("the client host does not reach the server host: " + log.read())

    def _tear_down(self):
        for namespace in (self.client, self.server, self.wire):
            remove_namespace(namespace)
        if self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None

    def in_namespace(self, namespace, argv):
        return ["ip", "netns", "exec", namespace, *argv]

    def run(self, namespace, argv, **popen):
        return subprocess.Popen(self.in_namespace(namespace, argv), **popen)

    def probe_command(self, namespace, name, *arguments):
        return self.in_namespace(namespace, [sys.executable, PROBES, name, *map(str, arguments)])

    def probe(self, namespace, name, *arguments):
        """Runs one of probes.py's peers on a host to its end: its result, output captured."""
        return subprocess.run(self.probe_command(namespace, name, *arguments),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    def set_localhost(self, addresses):
        with open(self.hosts_file, "w") as hosts:
            hosts.writelines(f"{address} localhost\n" for address in addresses)

    def client_command(self, argv):
        """argv on the client host, in a mount namespace of its own whose hosts file maps
        localhost to the server's addresses, so that a program that connects through localhost
        reaches the server unchanged."""
        return self.in_namespace(self.client, [
            "unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
            self.hosts_file, *argv])

    def partition(self, namespace):
        """Drops every packet on the host's link, both ways."""
        path = os.path.join(self.workdir, "partition.nft")
        with open(path, "w") as rules:
            rules.write(PARTITION)
        command("ip", "netns", "exec", namespace, "nft", "-f", path)

    def heal(self, namespace):
        command("ip", "netns", "exec", namespace, "nft", "delete", "table", "inet",
                "sockets_netem")

    def add_ipv6(self):
        """IPv6 addresses on both hosts' links, in use at once (no duplicate detection)."""
        for host, address in ((self.server, SERVER_ADDRESS6), (self.client, CLIENT_ADDRESS6)):
            command("ip", "-n", host, "addr", "add", address + "/64", "dev", "eth0", "nodad")
        deadline = time.monotonic() + 20
        while self.probe(self.client, "round-trip", SERVER_ADDRESS6).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("the client host does not reach the server's IPv6 address")

    def silence(self, namespace, address):
        """The host drops every packet to its IPv6 address but neighbour discovery."""
        path = os.path.join(self.workdir, "silence.nft")
        with open(path, "w") as rules:
            rules.write(SILENCE.format(address))
        command("ip", "netns", "exec", namespace, "nft", "-f", path)

    def cut(self):
        """Deletes the client's link: its peers vanish without a word."""
        command("ip", "-n", self.client, "link", "del", "eth0")
