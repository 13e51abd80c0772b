#!/usr/bin/env bash
# Builds Server and Client and runs them against each other: Server starts with its standard input
# held open, Client holds the whole conversation, then Server gets its key. Both consoles are shown.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --target Server Client >/dev/null

bin=build/release
work=$(mktemp -d)
server_pid=
cleanup() {
    exec 3>&- 2>/dev/null || true
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "conversation: $*" >&2
    exit 1
}

# Both programs meet on TCP port 28195 (the library's form of port 9070).
for host in 127.0.0.1 ::1; do
    if (exec 4<>"/dev/tcp/$host/28195") 2>/dev/null; then
        fail "TCP port 28195 is already taken on $host; stop whatever listens there and try again"
    fi
done

mkfifo "$work/keys"
"$bin/server/Server" <"$work/keys" >"$work/server.log" 2>&1 &
server_pid=$!
exec 3>"$work/keys"

client_status=0
timeout 60 "$bin/client/Client" >"$work/client.log" 2>&1 || client_status=$?

printf 'x' >&3
exec 3>&-
server_status=0
for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid"
    server_status=124
fi
wait "$server_pid" || server_status=$?
server_pid=

echo "==================== Server console ===================="
cat "$work/server.log"
echo "==================== Client console ===================="
cat "$work/client.log"
echo "========================================================"

grep -q -- '-- bind failed with error' "$work/server.log" &&
    fail "Server could not bind TCP port 28195 (already taken?)"
[ "$client_status" -eq 0 ] || fail "Client failed with status $client_status"
[ "$server_status" -eq 0 ] || fail "Server failed with status $server_status"
grep -q -- '----String Handling test passed' "$work/server.log" || fail "string test did not pass"
grep -q -- '----Buffer Handling test passed' "$work/server.log" || fail "buffer test did not pass"
echo "conversation: both programs exited 0; string and buffer tests passed"
