#!/usr/bin/env bash
# The serving benchmark's table: Server (its console to /dev/null) with a thread per connection,
# Nagle on as by default and then with --no-delay, Server in the event mode on 4 loop threads
# (--event-loop --workers 4, no-delay on), and the asio coroutine server on 4 threads with
# no-delay, each driven by serving_driver at 100, 1,000 and 5,000 concurrent conversations and at
# 1,000 beside 15,000 idle connections; then the event mode and asio holding 19,000 idle
# connections with no conversation (the held row: the threads and resident memory they settle
# at). Both servers listen on TCP port 28195, so run it in a network namespace of its own:
#
#   unshare -n sh -c 'ip link set lo up; bash bench/serving/run.sh build/release 5 4'
#
# Arguments: the release build's directory (default build/release), the measured seconds of each
# row (default 5) and the driving processes (default 1; each drives its share of the
# conversations on one thread). Needs ss (iproute2).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
seconds=${2:-5}
processes=${3:-1}
driver=$build/bench/serving/serving_driver
asio=$build/bench/serving/serving_asio_server
server=$build/server/Server
for program in "$driver" "$asio" "$server"; do
    [ -x "$program" ] || { echo "run.sh: $program is missing (cmake --workflow --preset release)" >&2; exit 1; }
done
# 15,000 idle connections and 1,000 conversations, or 19,000 held ones, fit under 20,000
# descriptors on each side.
ulimit -n 20000
# They also take 16,000 ephemeral ports at once; within the system's default range (32768-60999)
# every connect would then search the ports in use. The range is widened in a network namespace of
# the run's own only, never in the machine's.
if [ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ] &&
    [ -w /proc/sys/net/ipv4/ip_local_port_range ]; then
    echo "1024 65000" >/proc/sys/net/ipv4/ip_local_port_range
fi

work=$(mktemp -d)
pid=
cleanup() {
    exec 3>&- 2>/dev/null || true
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

listening() {
    [ -n "$(ss -Hltn 'sport = :28195')" ]
}

await_listening() {
    for _ in $(seq 100); do
        listening && return 0
        sleep 0.1
    done
    echo "run.sh: nothing listens on TCP port 28195" >&2
    exit 1
}

await_exit() {
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    for _ in $(seq 100); do
        listening || return 0
        sleep 0.1
    done
}

# row LABEL CONCURRENT IDLE SERVER-COMMAND...: one fresh server, one run of the driver. The
# command "server ARGS..." is Server with ARGS, ended by its key.
row() {
    local label=$1 concurrent=$2 idle=$3
    shift 3
    if [ "$1" = server ]; then
        rm -f "$work/keys"
        mkfifo "$work/keys"
        "$server" "${@:2}" <"$work/keys" >/dev/null 2>&1 &
        pid=$!
        exec 3>"$work/keys"
    else
        "$@" &
        pid=$!
    fi
    await_listening
    # Idle connections are opened before the warm-up; their server settles in that time.
    local warm_up=1
    [ "$idle" -gt 0 ] && warm_up=3
    "$driver" --concurrent "$concurrent" --idle "$idle" --seconds "$seconds" --warm-up "$warm_up" \
        --processes "$processes" --server-pid "$pid" --label "$label"
    if [ "$1" = server ]; then
        # A key ends Server; its connections closed with the driver.
        printf 'x' >&3
        exec 3>&-
    else
        kill -TERM "$pid"
    fi
    await_exit
}

echo "label                        concurrent idle  conversations  latency  failures  server"
for shape in "100 0" "1000 0" "5000 0" "1000 15000"; do
    read -r concurrent idle <<<"$shape"
    row "Server threads (Nagle on)" "$concurrent" "$idle" server
    row "Server threads (no-delay)" "$concurrent" "$idle" server --no-delay
    row "Server event loop 4" "$concurrent" "$idle" server --event-loop --workers 4
    row "asio 4 threads (no-delay)" "$concurrent" "$idle" "$asio" --threads 4 --no-delay
done
# The held row: 19,000 idle connections, no conversation.
row "Server event loop 4" 0 19000 server --event-loop --workers 4
row "asio 4 threads (no-delay)" 0 19000 "$asio" --threads 4 --no-delay
