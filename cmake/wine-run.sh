#!/bin/sh
# Runs a cross-built Windows program under Wine, quietly, in a Wine prefix of its own:
# $WINEPREFIX when set (scripts/windows.sh makes a fresh one), otherwise one per user in the
# temporary folder. "wine-run.sh --prepare" only makes sure the prefix is set up: its first start
# takes a few seconds, more than a test's discovery may wait.
set -eu

wine=${SOCKETS_WINE:-/usr/lib/wine/wine64}
: "${WINEPREFIX:=${TMPDIR:-/tmp}/sockets-wine-$(id -u)}"
WINEDEBUG=-all
# No .NET or HTML engine: the programs need neither, and a new prefix would offer to install them.
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    # One process sets the prefix up; the others wait for it.
    flock "$WINEPREFIX/.setup.lock" sh -c '
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            "$1" wineboot --init >/dev/null 2>&1
            "$(dirname "$1")/wineserver" --wait
        fi' sh "$wine"
fi

if [ "${1:-}" = --prepare ]; then
    exit 0
fi
exec "$wine" "$@"
