#!/usr/bin/env bash
# Runs clang-tidy with the checked-in .clang-tidy files over the project's sources, through the
# compile database of the default build; any finding fails the run.
# Usage: scripts/tidy.sh [PATH...]   (folders or files of the tree; default: the library, the
# programs, the examples, the fuzz targets, and the shared test support through the test that
# includes it)
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/default/compile_commands.json ] || cmake --preset default >/dev/null
if [ "$#" -eq 0 ]; then
    set -- logging sockets server client examples fuzz tests/sockets/support_test.cpp
fi
folders=$(IFS='|'; echo "$*")
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
# The per-file counts of suppressed warnings (system headers, disabled checks) are dropped.
run-clang-tidy -p build/default -quiet -j "$jobs" "^$PWD/($folders)(/|$)" 2>&1 | sed -E '/^[0-9]+ warnings? generated\.$/d'
echo "clang-tidy: clean ($*)"
