#!/usr/bin/env bash
# The Windows build, run here under Wine: cross-compiles the library, both programs and the test
# suite (preset windows), runs the suite, then holds the programs' conversation twice, and checks
# that the programs, built without TLS there, refuse its flags.
#
# Wine's sockets behave as Windows', whose IPv6 sockets take IPv6 alone unless told otherwise; the
# Server's IPv6 listener sets itself to take both families, as on Linux. Each Client runs in a
# private mount namespace whose hosts file decides what localhost resolves to:
#   windows-order  ::1 first, as on Windows: the Client connects over ::1 at its first attempt.
#   ipv4-first     127.0.0.1 first (and a gai.conf that keeps that order, since the resolver
#                  puts ::1 ahead otherwise): the Client connects over IPv4 at its first attempt,
#                  which the dual-stack listener takes.
# Needs g++-mingw-w64-x86-64 and wine64, and root for the mount namespace. Both programs meet on
# TCP port 28195, which must be free.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "windows: $*" >&2
    exit 1
}

for tool in x86_64-w64-mingw32-g++-posix /usr/lib/wine/wine64 unshare mount ss; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing (apt-get install g++-mingw-w64-x86-64 wine64 util-linux iproute2)"
done
[ -f /etc/gai.conf ] || fail "/etc/gai.conf is missing; the ipv4-first run mounts over it"

work=$(mktemp -d)
# A fresh Wine prefix for this run; cmake/wine-run.sh uses it for the tests and the programs.
export WINEPREFIX="$work/wine"
server_pid=
cleanup() {
    exec 3>&- 2>/dev/null || true
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    /usr/lib/wine/wineserver --kill 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cmake --workflow --preset windows

bin=build/windows
wine=cmake/wine-run.sh

listening() {
    [ -n "$(ss -Hltn 'sport = :28195')" ]
}

# conversation NAME HOSTS GAI_CONF: one conversation with the Client's localhost given by HOSTS;
# GAI_CONF, when not empty, replaces the resolver's address order. Leaves the consoles in
# $work/NAME.server.log and $work/NAME.client.log.
conversation() {
    local name=$1 hosts=$2 gai=$3
    local server_log="$work/$name.server.log" client_log="$work/$name.client.log"
    printf '%s\n' "$hosts" >"$work/$name.hosts"
    printf '%s\n' "$gai" >"$work/$name.gai.conf"
    listening && fail "TCP port 28195 is already taken; stop whatever listens there and try again"

    rm -f "$work/keys"
    mkfifo "$work/keys"
    "$wine" "$bin/server/Server.exe" <"$work/keys" >"$server_log" 2>&1 &
    server_pid=$!
    exec 3>"$work/keys"
    # The Client starts once the Server listens, so that every refusal it logs is the resolver's
    # order at work and not the Server starting up.
    for _ in $(seq 300); do
        listening && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    listening || fail "$name: Server did not start listening on TCP port 28195"

    local client_status=0
    timeout 60 unshare -m sh -c '
        mount --bind "$1" /etc/hosts
        if [ -s "$2" ]; then mount --bind "$2" /etc/gai.conf; fi
        exec "$3" "$4"' sh "$work/$name.hosts" "$work/$name.gai.conf" "$wine" \
        "$bin/client/Client.exe" >"$client_log" 2>&1 || client_status=$?

    printf 'x' >&3
    exec 3>&-
    local server_status=0
    for _ in $(seq 300); do
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid"
        server_status=124
    fi
    wait "$server_pid" || server_status=$?
    server_pid=

    echo "==================== $name: Server console ===================="
    cat "$server_log"
    echo "==================== $name: Client console ===================="
    cat "$client_log"
    echo "================================================================"

    [ "$client_status" -eq 0 ] || fail "$name: Client failed with status $client_status"
    [ "$server_status" -eq 0 ] || fail "$name: Server failed with status $server_status"
    grep -aq -- '----String Handling test passed' "$server_log" || fail "$name: string test did not pass"
    grep -aq -- '----Buffer Handling test passed' "$server_log" || fail "$name: buffer test did not pass"
    grep -aq -- 'client rcvd : Done' "$client_log" || fail "$name: Client did not finish its conversation"
    # Destroying the listener ends its blocked accept, in this order. (The console's line ends
    # are Windows' CR LF.)
    tr -d '\r' <"$server_log" | tr '\n' '|' | grep -aq -- \
        '-- SocketListener instance destroyed|  -- server accept failed with error: [0-9]*|  -- this occurs when application shuts down while listener thread is blocked on Accept call|  -- Listen thread stopping|' ||
        fail "$name: Server's listen thread did not stop in order"
}

refusals() {
    grep -ac -- '-- WSAGetLastError returned' "$1" || true
}

conversation windows-order $'::1 localhost\n127.0.0.1 localhost' ''
[ "$(refusals "$work/windows-order.client.log")" -eq 0 ] ||
    fail "windows-order: Client was refused before it connected over ::1"

conversation ipv4-first $'127.0.0.1 localhost\n::1 localhost' 'precedence ::ffff:0:0/96 100'
[ "$(refusals "$work/ipv4-first.client.log")" -eq 0 ] ||
    fail "ipv4-first: Client was refused over IPv4 by the dual-stack listener"
grep -aq -- 'client waiting to connect' "$work/ipv4-first.client.log" &&
    fail "ipv4-first: Client did not connect at its first attempt"

# refused NAME EXPECTED PROGRAM ARGS...: the program exits 2 at once with the EXPECTED lines on
# its console (and the exit spacer's line ends), nothing else.
refused() {
    local name=$1 expected=$2
    shift 2
    local status=0
    timeout 60 "$wine" "$@" </dev/null >"$work/$name.log" 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "$name: status $status, not 2: $(cat "$work/$name.log")"
    [ "$(tr -d '\r' <"$work/$name.log")" = "$expected" ] ||
        fail "$name: $(cat "$work/$name.log")"
}
refused server-tls "Server: this build has no TLS; --tls-cert and --tls-key are not available
usage: Server [--idle-timeout SECONDS] [--message-timeout SECONDS] [--send-timeout SECONDS] [--max-connections N] [--tls-cert FILE --tls-key FILE]
  --tls-cert and --tls-key: not in this build, which has no TLS" \
    "$bin/server/Server.exe" --tls-cert cert.pem --tls-key key.pem
refused client-tls "Client: this build has no TLS; --tls-ca is not available
usage: Client [--tls-ca FILE]
  --tls-ca: not in this build, which has no TLS" \
    "$bin/client/Client.exe" --tls-ca ca.pem

echo "windows: tests passed under Wine; both conversations passed (::1 first; 127.0.0.1 first, taken by the dual-stack listener); the TLS flags refused"
