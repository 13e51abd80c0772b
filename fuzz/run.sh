#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target for a bounded time on a copy of its checked-in
# corpus. A crash, a leak, a hang (an input running past -timeout) or a failed check ends the
# fuzzer with a non-zero status, which fails this script; the offending input is kept and named.
# Usage: fuzz/run.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
cmake --workflow --preset fuzz >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
targets=(transfer handler string)
# The TLS target exists where the TLS library is built.
[ -x build/fuzz/fuzz/tls_handshake_fuzz ] && targets+=(tls_handshake)
for target in "${targets[@]}"; do
    mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
             -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/")
    [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
    echo "fuzz: $target for ${seconds}s"
    if build/fuzz/fuzz/${target}_fuzz "${options[@]}" "$work/$target/corpus" \
        "fuzz/corpus/$target" >"$work/$target/log" 2>&1; then
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' \
            "$work/$target/log" | sed "s/^/fuzz: $target /"
    else
        status=1
        tail -n 60 "$work/$target/log"
        for input in "$work/$target/artifacts"/*; do
            [ -f "$input" ] || continue
            echo "fuzz: $target failed on this input (base64):"
            base64 "$input"
        done
        echo "fuzz: $target FAILED"
    fi
done
exit "$status"
