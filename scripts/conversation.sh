#!/usr/bin/env bash
# Builds Server and Client and runs them against each other: Server starts with its standard input
# held open, Client holds the whole conversation, then Server gets its key. Both consoles are shown.
# Exits 0 when both programs exited 0 and both tests passed; otherwise says why and exits 1.
# Usage: scripts/conversation.sh [--tls] [--unix]
#   --tls   the same conversation encrypted: Server --tls-cert/--tls-key with a certificate for
#           localhost made on the spot (scripts/localhost_certificate.sh), Client --tls-ca with it.
#   --unix  over a local (Unix domain) socket in a temporary folder instead of the TCP port:
#           Server --unix PATH and Client --unix PATH.
set -euo pipefail
cd "$(dirname "$0")/.."

tls=false
unix=false
for flag in "$@"; do
    case "$flag" in
        --tls) tls=true ;;
        --unix) unix=true ;;
        *) echo "usage: scripts/conversation.sh [--tls] [--unix]" >&2; exit 2 ;;
    esac
done

bin=build/release
work=$(mktemp -d)
server_pid=
client_pid=
cleanup() {
    exec 3>&-
    [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "conversation: $*" >&2
    exit 1
}

running() {
    kill -0 "$1" 2>/dev/null
}

# Ends a background process if it still runs, and sets status to its exit status.
collect() {
    status=0
    running "$1" && kill "$1" 2>/dev/null
    wait "$1" || status=$?
}

echo "conversation: building Server and Client"
if ! { cmake --preset release && cmake --build --preset release --target Server Client; } \
    >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    fail "the build failed (its output is above)"
fi

server_flags=()
client_flags=()
if $unix; then
    # Both programs meet on a socket file of this run's own folder.
    server_flags=(--unix "$work/server.sock")
    client_flags=(--unix "$work/server.sock")
else
    # Both programs meet on TCP port 28195 (the library's form of port 9070).
    for host in 127.0.0.1 ::1; do
        if (exec 4<>"/dev/tcp/$host/28195") 2>/dev/null; then
            fail "TCP port 28195 is already taken on $host; stop whatever listens there and try again"
        fi
    done
fi
if $tls; then
    command -v openssl >/dev/null || fail "--tls needs the openssl command (apt-get install openssl)"
    bash scripts/localhost_certificate.sh "$work/tls"
    server_flags+=(--tls-cert "$work/tls/cert.pem" --tls-key "$work/tls/key.pem")
    client_flags+=(--tls-ca "$work/tls/cert.pem")
fi

mkfifo "$work/keys"
"$bin/server/Server" "${server_flags[@]}" <"$work/keys" >"$work/server.log" 2>&1 &
server_pid=$!
exec 3>"$work/keys"

# Client retries every 100 ms until Server accepts: wait for it while Server runs, up to 60 s.
"$bin/client/Client" "${client_flags[@]}" >"$work/client.log" 2>&1 &
client_pid=$!
for _ in $(seq 600); do
    running "$client_pid" && running "$server_pid" || break
    sleep 0.1
done
client_timed_out=false
running "$client_pid" && client_timed_out=true
collect "$client_pid"
client_status=$status
client_pid=

server_ended_early=true
if running "$server_pid"; then
    server_ended_early=false
    # A Server that ends meanwhile must not end this script through SIGPIPE.
    trap '' PIPE
    printf 'x' >&3 2>/dev/null || true
    trap - PIPE
fi
exec 3>&-
for _ in $(seq 100); do
    running "$server_pid" || break
    sleep 0.1
done
server_timed_out=false
running "$server_pid" && server_timed_out=true
collect "$server_pid"
server_status=$status
server_pid=

echo "==================== Server console ===================="
cat "$work/server.log"
echo "==================== Client console ===================="
cat "$work/client.log"
echo "========================================================"

grep -q -- '-- bind failed with error' "$work/server.log" &&
    fail "Server could not bind TCP port 28195 (already taken?)"
grep -q -- '-- bind failed on local socket path' "$work/server.log" &&
    fail "Server could not bind its local socket path"
$server_ended_early && fail "Server ended before its key, with status $server_status"
$client_timed_out && fail "Client did not finish within 60 s"
[ "$client_status" -eq 0 ] || fail "Client failed with status $client_status"
$server_timed_out && fail "Server did not end within 10 s of its key"
[ "$server_status" -eq 0 ] || fail "Server failed with status $server_status"
grep -q -- '----String Handling test passed' "$work/server.log" || fail "string test did not pass"
grep -q -- '----Buffer Handling test passed' "$work/server.log" || fail "buffer test did not pass"
grep -q -- '-- TLS handshake with' "$work/server.log" "$work/client.log" &&
    fail "a TLS handshake failed"
how=""
$tls && how="encrypted, "
$unix && how="${how}over a local socket, "
echo "conversation: ${how}both programs exited 0; string and buffer tests passed"
