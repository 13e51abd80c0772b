#!/usr/bin/env bash
# The Windows build, run here under Wine: builds OpenSSL for mingw-w64 where it is not built yet
# (scripts/openssl-mingw.sh, kept in its cache), cross-compiles the library, the TLS library, both
# programs and the test suite (preset windows), runs the suite, then holds the programs'
# conversation: plain twice, encrypted between Server.exe and Client.exe, and plain and encrypted
# between each Windows program and the other Linux program (preset release). Every encrypted
# console is its plain run's byte for byte (the Server's, whose threads interleave, thread by
# thread).
#
# Wine's sockets behave as Windows', whose IPv6 sockets take IPv6 alone unless told otherwise; the
# Server's IPv6 listener sets itself to take both families, as on Linux. Each Client runs in a
# private mount namespace whose hosts file decides what localhost resolves to:
#   windows-order  ::1 first, as on Windows: the Client connects over ::1 at its first attempt.
#   ipv4-first     127.0.0.1 first (and a gai.conf that keeps that order, since the resolver
#                  puts ::1 ahead otherwise): the Client connects over IPv4 at its first attempt,
#                  which the dual-stack listener takes.
# The encrypted runs use a certificate for localhost made on the spot
# (scripts/localhost_certificate.sh). Needs g++-mingw-w64-x86-64, wine64, openssl, and root for
# the mount namespace (and, on a machine without a deb-src entry, for OpenSSL's source). Both
# programs meet on TCP port 28195, which must be free.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "windows: $*" >&2
    exit 1
}

for tool in x86_64-w64-mingw32-g++-posix /usr/lib/wine/wine64 unshare mount ss openssl; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing (apt-get install g++-mingw-w64-x86-64 wine64 util-linux iproute2 openssl)"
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

bash scripts/openssl-mingw.sh >/dev/null
cmake --workflow --preset windows
bin=build/windows
[ -f "$bin/tests/tls/sockets_tls_tests.exe" ] ||
    fail "the windows preset built no TLS library: no OpenSSL under its OPENSSL_ROOT_DIR"

echo "windows: building the Linux Server and Client"
if ! { cmake --preset release && cmake --build --preset release --target Server Client; } \
    >"$work/linux-build.log" 2>&1; then
    cat "$work/linux-build.log" >&2
    fail "the Linux build failed (its output is above)"
fi
linux=build/release
wine=cmake/wine-run.sh
bash scripts/localhost_certificate.sh "$work/tls"

listening() {
    [ -n "$(ss -Hltn 'sport = :28195')" ]
}

# conversation NAME HOSTS GAI_CONF SERVER CLIENT [tls]: one conversation of SERVER and CLIENT
# (each "windows" or "linux"), encrypted when told, with the Client's localhost given by HOSTS;
# GAI_CONF, when not empty, replaces the resolver's address order. Leaves the consoles in
# $work/NAME.server.log and $work/NAME.client.log.
conversation() {
    local name=$1 hosts=$2 gai=$3 server=$4 client=$5 tls=${6:-}
    local server_log="$work/$name.server.log" client_log="$work/$name.client.log"
    local server_command client_command
    case $server in
        windows) server_command=("$wine" "$bin/server/Server.exe") ;;
        linux) server_command=("$linux/server/Server") ;;
    esac
    case $client in
        windows) client_command=("$wine" "$bin/client/Client.exe") ;;
        linux) client_command=("$linux/client/Client") ;;
    esac
    if [ "$tls" = tls ]; then
        server_command+=(--tls-cert "$work/tls/cert.pem" --tls-key "$work/tls/key.pem")
        client_command+=(--tls-ca "$work/tls/cert.pem")
    fi
    printf '%s\n' "$hosts" >"$work/$name.hosts"
    printf '%s\n' "$gai" >"$work/$name.gai.conf"
    listening && fail "TCP port 28195 is already taken; stop whatever listens there and try again"

    rm -f "$work/keys"
    mkfifo "$work/keys"
    "${server_command[@]}" <"$work/keys" >"$server_log" 2>&1 &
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
        shift 2
        exec "$@"' sh "$work/$name.hosts" "$work/$name.gai.conf" "${client_command[@]}" \
        >"$client_log" 2>&1 || client_status=$?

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
    # Destroying the listener ends its blocked accept, in this order; the connection's own last
    # line may come between them. (The console's line ends are Windows' CR LF.)
    tr -d '\r' <"$server_log" | grep -a -e '-- SocketListener instance destroyed' \
        -e '  -- server accept failed with error: ' -e '  -- this occurs when application' \
        -e '  -- Listen thread stopping' | tr '\n' '|' | grep -aq -- \
        '-- SocketListener instance destroyed|  -- server accept failed with error: [0-9]*|  -- this occurs when application shuts down while listener thread is blocked on Accept call|  -- Listen thread stopping|' ||
        fail "$name: Server's listen thread did not stop in order"
    grep -aq -- '-- TLS handshake with' "$server_log" "$client_log" && fail "$name: a TLS handshake failed"
    return 0
}

# The Server's console interleaves three threads' lines: the listen thread's, the main thread's
# prompt and exit, and the rest (the start-up, before the others begin, and the connection's
# handler), each in its own order. thread_lines FILE listen|main|rest prints one thread's lines,
# without the empty lines that the messages' line breaks leave between threads.
listen_lines='server waiting for connection|server accepted connection|server accept failed|this occurs when application shuts down|Listen thread stopping'
main_lines='^ -{19}.?$|press key to exit|SocketListener instance destroyed|Socket System cleaning up'
thread_lines() {
    case $2 in
        listen) grep -aE -- "$listen_lines" "$1" ;;
        main) grep -aE -- "$main_lines" "$1" ;;
        rest) grep -avE -- "$listen_lines|$main_lines|^.?$" "$1" ;;
    esac || true
}

# same_console PLAIN ENCRYPTED: the encrypted run's consoles are its plain run's: the Client's
# byte for byte; the Server's the same lines, each thread's byte for byte and in its order, however
# the threads interleave.
same_console() {
    local plain=$work/$1 encrypted=$work/$2 thread
    cmp -s "$plain.client.log" "$encrypted.client.log" || {
        diff -a "$plain.client.log" "$encrypted.client.log" >&2 || true
        fail "$2: the Client's console is not the one of $1"
    }
    cmp -s <(sort "$plain.server.log") <(sort "$encrypted.server.log") || {
        diff -a <(sort "$plain.server.log") <(sort "$encrypted.server.log") >&2 || true
        fail "$2: the Server's console has other lines than the one of $1"
    }
    for thread in listen main rest; do
        cmp -s <(thread_lines "$plain.server.log" $thread) \
            <(thread_lines "$encrypted.server.log" $thread) || {
            diff -a <(thread_lines "$plain.server.log" $thread) \
                <(thread_lines "$encrypted.server.log" $thread) >&2 || true
            fail "$2: the Server's $thread thread wrote other lines than in $1"
        }
    done
}

refusals() {
    grep -ac -- '-- WSAGetLastError returned' "$1" || true
}

conversation windows-order $'::1 localhost\n127.0.0.1 localhost' '' windows windows
[ "$(refusals "$work/windows-order.client.log")" -eq 0 ] ||
    fail "windows-order: Client was refused before it connected over ::1"

conversation ipv4-first $'127.0.0.1 localhost\n::1 localhost' 'precedence ::ffff:0:0/96 100' \
    windows windows
[ "$(refusals "$work/ipv4-first.client.log")" -eq 0 ] ||
    fail "ipv4-first: Client was refused over IPv4 by the dual-stack listener"
grep -aq -- 'client waiting to connect' "$work/ipv4-first.client.log" &&
    fail "ipv4-first: Client did not connect at its first attempt"

windows_order=$'::1 localhost\n127.0.0.1 localhost'
conversation windows-tls "$windows_order" '' windows windows tls
same_console windows-order windows-tls

# Each Windows program against the other Linux program, plain and encrypted.
conversation linux-client "$windows_order" '' windows linux
conversation linux-client-tls "$windows_order" '' windows linux tls
same_console linux-client linux-client-tls
conversation linux-server "$windows_order" '' linux windows
conversation linux-server-tls "$windows_order" '' linux windows tls
same_console linux-server linux-server-tls

# Files that cannot serve end Server.exe with one line, the reason in the system's words.
status=0
timeout 60 "$wine" "$bin/server/Server.exe" --tls-cert missing.pem --tls-key missing.pem \
    </dev/null >"$work/missing.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "missing certificate: status $status, not 1: $(cat "$work/missing.log")"
# (The system's words differ: "The system cannot find the file specified." on Windows, "File not
# found." under Wine.)
[ "$(tr -d '\r' <"$work/missing.log" | grep -c .)" -eq 1 ] &&
    tr -d '\r' <"$work/missing.log" | grep -q -- \
        '^Server: --tls-cert and --tls-key cannot serve: reading the certificate chain missing.pem: [^ ].' ||
    fail "missing certificate: $(cat "$work/missing.log")"

echo "windows: tests passed under Wine; both plain conversations passed (::1 first; 127.0.0.1 first, taken by the dual-stack listener); encrypted between Server.exe and Client.exe, a Linux Client and Server.exe, and Client.exe and a Linux Server, each console as in its plain run"
