#!/usr/bin/env python3
"""Turns the benchmarks' JSON output into the README's figures (SVG).

    plot_figures.py RESULTS FIGURES [NAME...]

RESULTS holds strings.json (sockets_strings_bench), conversations.json (conversation_bench),
logger.json (logging_peer_bench), tls.json (sockets_tls_bench), tls_strings.json
(sockets_tls_strings_bench), serving.txt (the table of bench/serving/run.sh) and machine.txt
(one line naming the machine); FIGURES gets strings.svg, conversations.svg, logger.svg and
tls.svg, or only the named ones (strings, conversations, logger, tls, serving: serving.svg). Each figure's note gives the machine and the date of the run. Needs
matplotlib (Debian's python3-matplotlib).
"""
import datetime
import json
import os
import re
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

plt.rcParams["svg.hashsalt"] = "sockets"  # the same results give the same file
plt.rcParams["svg.fonttype"] = "none"


def load(path):
    with open(path) as source:
        report = json.load(source)
    rates = {}
    for entry in report["benchmarks"]:
        # Runs with repetitions report aggregates: the median is the figure; a single run is its
        # own figure.
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
            continue
        name = re.sub(r"(/real_time|/manual_time|_median)$", "", entry["run_name"]
                      if entry.get("run_type") == "aggregate" else entry["name"])
        # Items per second, or bytes per second for a transfer that counts no items.
        rate = entry.get("items_per_second", entry.get("bytes_per_second"))
        if rate is not None:
            rates[name] = rate
    return rates, report["context"]["date"][:10]


def save(figure, path):
    # No creation date in the file: the same results draw the same file.
    figure.savefig(path, metadata={"Date": None})


def finish(figure, axes, labels, machine, date, path):
    """Labels the axes (x, y, title), adds the legend and the machine and date, and saves."""
    xlabel, ylabel, title = labels
    axes.set_xlabel(xlabel)
    axes.set_ylabel(ylabel)
    axes.set_title(title)
    axes.legend(fontsize=8)
    figure.text(0.99, 0.01, f"{machine}, {date}", ha="right", va="bottom", fontsize=7,
                color="0.4")
    figure.tight_layout()
    save(figure, path)


def bars(axes, groups, series, rates, key):
    """Bars of rates side by side for each group: series is (label, name) pairs, and
    key(name, group) the benchmark's name."""
    width = 0.8 / len(series)
    for i, (label, name) in enumerate(series):
        values = [rates.get(key(name, group), 0) for group in groups]
        offset = (i - (len(series) - 1) / 2) * width
        axes.bar([x + offset for x in range(len(groups))], values, width, label=label)
    axes.set_yscale("log")


def strings(results, machine, out):
    rates, date = load(os.path.join(results, "strings.json"))
    sizes = [14, 1024, 65536]
    labels = ["14 B", "1 KiB", "64 KiB"]
    series = [("Socket::recvString", "SocketRecvString"), ("SocketReader", "Reader"),
              ("asio read_until", "AsioReadUntil"), ("raw bulk recv loop", "RawBulkRecv")]
    figure, axes = plt.subplots(figsize=(7, 4))
    bars(axes, sizes, series, rates, lambda name, size: f"{name}/bytes:{size}")
    axes.set_xticks(range(len(sizes)), labels)
    finish(figure, axes, ("message size", "messages per second (log scale)",
                          "Terminated strings received over loopback"),
           machine, date, os.path.join(out, "strings.svg"))


def conversations(results, machine, out):
    rates, date = load(os.path.join(results, "conversations.json"))
    series = [("library, as the programs hold them", "LibraryConversations"),
              ("library, no-delay on both ends", "LibraryConversationsNoDelay"),
              ("raw system calls, no-delay", "RawConversationsNoDelay")]
    figure, axes = plt.subplots(figsize=(7, 4))
    for label, name in series:
        points = sorted((int(m.group(1)), rate) for key, rate in rates.items()
                        if (m := re.fullmatch(rf"{name}/atOnce:(\d+)", key)))
        axes.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=label)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xticks([1, 10, 100, 1000], ["1", "10", "100", "1000"])
    finish(figure, axes, ("conversations at once", "conversations per second (log scale)",
                          "Whole conversations in one process"),
           machine, date, os.path.join(out, "conversations.svg"))


def logger(results, machine, out):
    rates, date = load(os.path.join(results, "logger.json"))
    producers = [1, 4, 8]
    figure, axes = plt.subplots(figsize=(7, 4))
    # The names carry the sink: sink:0 a real file, sink:1 /dev/null.
    series = [("Logger, file", "BM_Logger/sink:0"), ("spdlog, file", "BM_Spdlog/sink:0"),
              ("Logger, /dev/null", "BM_Logger/sink:1"), ("spdlog, /dev/null", "BM_Spdlog/sink:1")]
    bars(axes, producers, series, rates,
         lambda name, n: name.replace("/sink:", f"/producers:{n}/sink:"))
    axes.set_xticks(range(len(producers)), [str(n) for n in producers])
    finish(figure, axes, ("producer threads", "messages per second (log scale)",
                          "Logger throughput into a std::ofstream / spdlog's file sink"),
           machine, date, os.path.join(out, "logger.svg"))


def tls(results, machine, out):
    rates, date = load(os.path.join(results, "tls.json"))
    rates.update(load(os.path.join(results, "tls_strings.json"))[0])
    # Each case: its label, the library's benchmark and its peer's.
    cases = [("bulk transfer\n(SSL_read loop)", "tls_bulk/library", "tls_bulk/raw_ssl"),
             ("handshakes\n(SSL_accept loop)", "tls_handshakes/library/13",
              "tls_handshakes/raw_ssl/13"),
             ("resumed handshakes\n(SSL_set_session loop)", "tls_resumed_handshakes/library/13",
              "tls_resumed_handshakes/raw_ssl/13")]
    cases += [(f"{label} strings\n(asio read_until)", f"TlsReader/bytes:{size}",
               f"AsioReadUntil/bytes:{size}")
              for label, size in (("14 B", 14), ("1 KiB", 1024), ("64 KiB", 65536))]
    missing = [name for _, mine, peer in cases for name in (mine, peer) if not rates.get(name)]
    if missing:
        sys.exit(f"plot_figures: no results for {', '.join(missing)}")
    ratios = [rates[mine] / rates[peer] for _, mine, peer in cases]
    figure, axes = plt.subplots(figsize=(7, 4))
    drawn = axes.bar(range(len(cases)), ratios, 0.6, color="tab:blue")
    axes.bar_label(drawn, fmt="%.2f", fontsize=8)
    axes.axhline(1, color="0.3", linestyle="--", linewidth=1, label="as fast as the peer")
    axes.set_xticks(range(len(cases)), [case[0] for case in cases], fontsize=8)
    finish(figure, axes, ("(the peer)", "the library's rate / the peer's (medians)",
                          "TLS over loopback: the library beside OpenSSL's own calls and asio"),
           machine, date, os.path.join(out, "tls.svg"))


SERVING_ROW = re.compile(r"^(?P<label>.+?)\s+(?P<concurrent>\d+)\s+(?P<idle>\d+)\s+"
                         r"(?P<rate>[\d.]+)/s\s+p50\s+(?P<p50>[\d.]+) ms\s+p99\s+"
                         r"(?P<p99>[\d.]+) ms")


def serving(results, machine, out):
    """Conversations per second and p99 of each server at each shape of bench/serving/run.sh."""
    path = os.path.join(results, "serving.txt")
    rows = [match.groupdict() for match in map(SERVING_ROW.match, open(path).read().splitlines())
            if match]
    # The held row has no conversations: its figures are threads and memory, not drawn here.
    rows = [row for row in rows if int(row["concurrent"]) > 0]
    shapes, labels = [], []
    for row in rows:
        shape = (row["concurrent"], row["idle"])
        if shape not in shapes:
            shapes.append(shape)
        if row["label"] not in labels:
            labels.append(row["label"])
    figures = {(row["label"], (row["concurrent"], row["idle"])): row for row in rows}
    figure, (rates, tails) = plt.subplots(1, 2, figsize=(11, 4.2))
    width = 0.8 / len(labels)
    for i, label in enumerate(labels):
        offset = (i - (len(labels) - 1) / 2) * width
        where = [x + offset for x in range(len(shapes))]
        row = [figures.get((label, shape)) for shape in shapes]
        rates.bar(where, [float(r["rate"]) if r else 0 for r in row], width, label=label)
        tails.bar(where, [float(r["p99"]) if r else 0 for r in row], width, label=label)
    names = [f"{int(c):,}" + (f"\n+ {int(i):,} idle" if int(i) else "") for c, i in shapes]
    for axes in (rates, tails):
        axes.set_xticks(range(len(shapes)), names, fontsize=8)
    tails.set_yscale("log")
    tails.set_xlabel("concurrent conversations")
    tails.set_ylabel("p99 of a conversation (ms)")
    tails.set_title("Latency's tail (lower is better)")
    day = datetime.date.fromtimestamp(os.path.getmtime(path)).isoformat()
    finish(figure, rates, ("concurrent conversations", "conversations per second",
                           "Whole conversations over loopback, one epoll driver"),
           machine, day, os.path.join(out, "serving.svg"))


FIGURES = {"strings": strings, "conversations": conversations, "logger": logger, "tls": tls,
           "serving": serving}


def main():
    if len(sys.argv) < 3 or any(name not in FIGURES for name in sys.argv[3:]):
        sys.exit(__doc__)
    results, out = sys.argv[1:3]
    with open(os.path.join(results, "machine.txt")) as source:
        machine = source.read().strip()
    os.makedirs(out, exist_ok=True)
    # The serving table takes a network namespace and minutes: drawn only when named.
    for name in sys.argv[3:] or [name for name in FIGURES if name != "serving"]:
        FIGURES[name](results, machine, out)


if __name__ == "__main__":
    main()
