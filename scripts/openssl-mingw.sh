#!/usr/bin/env bash
# OpenSSL 3 for the Windows cross build: Debian's own source package of OpenSSL, built with
# OpenSSL's mingw64 target and the mingw-w64 cross compiler into static libcrypto and libssl and
# their headers, nothing else (no programs, tests, docs, shared libraries, engines or modules).
#
#   scripts/openssl-mingw.sh [ROOT]
#
# ROOT, where the build is installed, is $SOCKETS_OPENSSL_MINGW when set, otherwise
# $HOME/.cache/sockets/openssl-mingw64, the root the windows preset gives FindOpenSSL. A build
# already there is kept while the source's version, the options and the compiler are the same,
# so a machine builds it once. Prints the root as its last line.
#
# Needs perl, make, dpkg-dev (for apt-get source) and g++-mingw-w64-x86-64. Where apt has no
# source entry for the machine's own Debian suites, it adds one (as root) and updates its lists.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${1:-${SOCKETS_OPENSSL_MINGW:-$HOME/.cache/sockets/openssl-mingw64}}
triple=x86_64-w64-mingw32
jobs=${SOCKETS_OPENSSL_JOBS:-$(nproc)}
# Static libraries with the default provider built in: no loadable modules, engines or the legacy
# provider, no console prompts, no SSL 3 or compression.
# The folder a Windows program of this build looks in for openssl.cnf: OpenSSL's own default
# there, rather than a folder of the build machine.
openssldir="C:/Program Files/Common Files/SSL"
options=(no-shared no-module no-engine no-dso no-legacy no-tests no-ui-console no-ssl3 no-comp)

log() {
    echo "openssl-mingw: $*" >&2
}
fail() {
    log "$*"
    exit 1
}

for tool in perl make "$triple-gcc-posix" "$triple-ar" "$triple-ranlib" "$triple-windres"; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing (apt-get install perl make g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64)"
done
command -v dpkg-source >/dev/null || fail "dpkg-source is missing (apt-get install dpkg-dev)"

# One build at a time for a root: another run waits, then finds it built.
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9

# apt-get source needs a deb-src entry; on a fresh machine there is none. One is added for every
# Debian entry of the machine's own suites (its codename and the -updates and -security suites).
source_entries() {
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || fail "no VERSION_CODENAME in /etc/os-release; add a deb-src entry for openssl"
    {
        if [ -f /etc/apt/sources.list ]; then
            sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' /etc/apt/sources.list
        fi
        for file in /etc/apt/sources.list.d/*.list; do
            [ -f "$file" ] && sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$file"
        done
        # deb822 stanzas: each "Types: deb" stanza whose options are copied with deb-src.
        for file in /etc/apt/sources.list.d/*.sources; do
            [ -f "$file" ] || continue
            awk 'BEGIN { RS = ""; FS = "\n" }
                {
                    uris = ""; suites = ""; comps = ""; types = ""; signed = ""; enabled = "yes"
                    for (i = 1; i <= NF; i++) {
                        line = $i
                        if (line ~ /^#/) continue
                        split(line, kv, ":[ \t]*")
                        key = tolower(kv[1]); value = substr(line, length(kv[1]) + 2)
                        sub(/^[ \t]+/, "", value)
                        if (key == "types") types = value
                        else if (key == "uris") uris = value
                        else if (key == "suites") suites = value
                        else if (key == "components") comps = value
                        else if (key == "signed-by") signed = value
                        else if (key == "enabled") enabled = tolower(value)
                    }
                    if (types !~ /(^| )deb( |$)/ || enabled == "no") next
                    n = split(uris, u, " "); m = split(suites, s, " ")
                    for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) {
                        opt = signed != "" ? "[signed-by=" signed "] " : ""
                        print "deb-src " opt u[a] " " s[b] " " comps
                    }
                }' "$file"
        done
    } | awk -v c="$codename" '$0 ~ ("[ ]" c "(-updates|-security)?[ ]") && $0 ~ /debian/'
}

have_source() {
    [ -n "$(apt-get source --print-uris -qq openssl 2>/dev/null)" ]
}

if ! have_source; then
    entries=$(source_entries)
    [ -n "$entries" ] || fail "no Debian entry for this machine's suites to add a deb-src entry for"
    [ "$(id -u)" -eq 0 ] || fail "apt has no deb-src entry for openssl; run as root, or add one:
$entries"
    log "adding deb-src entries to /etc/apt/sources.list.d/sockets-deb-src.list:"
    printf '%s\n' "$entries" >&2
    printf '%s\n' "$entries" >/etc/apt/sources.list.d/sockets-deb-src.list
    apt-get update -qq >&2
    have_source || fail "apt still has no source for openssl"
fi

# The version apt would fetch, and what else decides the build: the options and the compiler.
version=$(apt-get source --print-uris -qq openssl | sed -n "s/.*openssl_\([^ ']*\)\.dsc.*/\1/p")
[ -n "$version" ] || fail "cannot tell which openssl source apt would fetch"
compiler=$("$triple-gcc-posix" --version | head -n 1)
stamp="openssl $version; mingw64; $openssldir; ${options[*]}; $compiler"

if [ -f "$root/.stamp" ] && [ "$(cat "$root/.stamp")" = "$stamp" ] &&
    [ -f "$root/lib/libssl.a" ] && [ -f "$root/lib/libcrypto.a" ]; then
    log "openssl $version for $triple already built in $root"
    echo "$root"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log "fetching the source of openssl $version"
(cd "$work" && apt-get source -qq openssl >/dev/null 2>"$work/source.log") || {
    cat "$work/source.log" >&2
    fail "apt-get source openssl failed"
}
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
[ -n "$src" ] || fail "apt-get source left no openssl folder"

# Installed into a sibling folder first and moved into place once whole, so an interrupted build
# never looks like a finished one.
staging="$root.new"
rm -rf "$staging"
log "building openssl $version for $triple with $jobs jobs"
start=$(date +%s)
(
    cd "$src"
    ./Configure mingw64 --cross-compile-prefix="$triple-" CC=gcc-posix \
        --prefix="$staging" --libdir=lib --openssldir="$openssldir" "${options[@]}" >"$work/configure.log" 2>&1 || {
        cat "$work/configure.log" >&2
        exit 1
    }
    make -j"$jobs" build_libs >"$work/build.log" 2>&1 || {
        tail -n 50 "$work/build.log" >&2
        exit 1
    }
    make install_dev >"$work/install.log" 2>&1 || {
        tail -n 50 "$work/install.log" >&2
        exit 1
    }
) || fail "building openssl failed"
# Only the static libraries and headers; install_dev's pkg-config files and CMake config stay,
# which point at this root.
printf '%s\n' "$stamp" >"$staging/.stamp"
rm -rf "$root"
mv "$staging" "$root"
log "openssl $version for $triple built in $(($(date +%s) - start)) s into $root"
echo "$root"
