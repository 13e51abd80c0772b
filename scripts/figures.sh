#!/usr/bin/env bash
# Measures the benchmarks behind the README's figures in one run of the release build and draws
# them into docs/figures/ (SVG). Needs Debian's libasio-dev, libspdlog-dev (the peers measured
# against) and python3-matplotlib.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset release
bench=build/release/bench
results=build/release/figures
mkdir -p "$results"
for binary in "$bench/sockets/sockets_strings_bench" "$bench/programs/conversation_bench" \
    "$bench/logging/logging_peer_bench"; do
    [ -x "$binary" ] || { echo "figures: $binary was not built (is its peer installed?)" >&2; exit 1; }
done

# One line naming the machine: processor, cores, system.
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "${model:-unknown processor}, $(nproc) cores, $(uname -s) $(uname -r | cut -d- -f1)" \
    > "$results/machine.txt"

aggregates=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
"$bench/sockets/sockets_strings_bench" --benchmark_filter='RecvString|Reader|ReadUntil|BulkRecv' \
    "${aggregates[@]}" --benchmark_out="$results/strings.json" --benchmark_out_format=json
"$bench/programs/conversation_bench" "${aggregates[@]}" \
    --benchmark_out="$results/conversations.json" --benchmark_out_format=json
"$bench/logging/logging_peer_bench" "${aggregates[@]}" \
    --benchmark_out="$results/logger.json" --benchmark_out_format=json

# Debian's python3 has matplotlib; another python3 on the PATH may not.
python=python3
"$python" -c "import matplotlib" 2>/dev/null || python=/usr/bin/python3
"$python" scripts/plot_figures.py "$results" docs/figures
echo "figures: docs/figures/*.svg from $results"
