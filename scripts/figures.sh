#!/usr/bin/env bash
# Measures the benchmarks behind the README's figures in one run of the release build and draws
# them into docs/figures/ (SVG): all of them, or only those named (strings, conversations, logger,
# tls; serving, only when named: the serving table of bench/serving/run.sh, which needs root for
# a network namespace of its own and takes minutes). Needs Debian's libasio-dev, libspdlog-dev (the peers measured against) and
# python3-matplotlib.
set -euo pipefail
cd "$(dirname "$0")/.."

figures=("$@")
[ ${#figures[@]} -gt 0 ] || figures=(strings conversations logger tls)

cmake --workflow --preset release
bench=build/release/bench
results=build/release/figures
mkdir -p "$results"

# One line naming the machine: processor, cores, system.
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "${model:-unknown processor}, $(nproc) cores, $(uname -s) $(uname -r | cut -d- -f1)" \
    > "$results/machine.txt"

aggregates=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
# The TLS cases vary more from one connection to the next: more repetitions, in random order, so
# that a change in the machine's load falls on both sides of each comparison.
interleaved=(--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
    --benchmark_report_aggregates_only=true)

# measure NAME BINARY ARGUMENTS...: the benchmark's results in $results/NAME.json.
measure() {
    local name=$1 binary=$2
    shift 2
    [ -x "$binary" ] || { echo "figures: $binary was not built (is its peer installed?)" >&2; exit 1; }
    "$binary" "$@" --benchmark_out="$results/$name.json" --benchmark_out_format=json
}

for figure in "${figures[@]}"; do
    case $figure in
    strings)
        measure strings "$bench/sockets/sockets_strings_bench" \
            --benchmark_filter='RecvString|Reader|ReadUntil|BulkRecv' "${aggregates[@]}" ;;
    conversations)
        measure conversations "$bench/programs/conversation_bench" "${aggregates[@]}" ;;
    logger)
        measure logger "$bench/logging/logging_peer_bench" "${aggregates[@]}" ;;
    tls)
        measure tls "$bench/tls/sockets_tls_bench" "${interleaved[@]}"
        measure tls_strings "$bench/tls/sockets_tls_strings_bench" "${interleaved[@]}" ;;
    serving)
        unshare -n sh -c "ip link set lo up; bash bench/serving/run.sh build/release 5 4" \
            > "$results/serving.txt" ;;
    *)
        echo "figures: no figure named $figure (strings, conversations, logger, tls, serving)" >&2
        exit 1 ;;
    esac
done

# Debian's python3 has matplotlib; another python3 on the PATH may not.
python=python3
"$python" -c "import matplotlib" 2>/dev/null || python=/usr/bin/python3
"$python" scripts/plot_figures.py "$results" docs/figures "${figures[@]}"
echo "figures: ${figures[*]} drawn into docs/figures/ from $results"
