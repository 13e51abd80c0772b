#!/usr/bin/env bash
# Builds the Debian packages libsockets1, libsockets-tls1 and libsockets-dev with dpkg-buildpackage
# from a copy of the source tree, so the tree itself stays clean; installs them; checks the example
# unit files for Server that libsockets-dev holds; builds a consumer
# and a TLS consumer against the installed package with CMake and with pkg-config and runs them;
# and removes the packages again.
# Needs root, debhelper, dpkg-dev and libssl-dev (.ci/run installs them when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

work=$(mktemp -d)
installed=0
finish() {
    if [ "$installed" = 1 ]; then
        dpkg -r libsockets-dev libsockets-tls1 libsockets1 >/dev/null
    fi
    rm -rf "$work"
}
trap finish EXIT

mkdir "$work/sockets"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - |
    tar -x -C "$work/sockets"
if ! (cd "$work/sockets" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    echo "debian-package: dpkg-buildpackage failed" >&2
    exit 1
fi

installed=1
dpkg -i "$work"/libsockets1_*.deb "$work"/libsockets-tls1_*.deb "$work"/libsockets-dev_*.deb
dpkg -L libsockets1 libsockets-tls1 libsockets-dev | grep -E '\.(so|a|pc|cmake|h)(\.|$)'
# The unit file pair that starts Server on a socket the service manager opens, as an example.
for unit in sockets-server.socket sockets-server.service; do
    cmp "/usr/share/doc/libsockets-dev/examples/$unit" "examples/systemd/$unit" || {
        echo "debian-package: libsockets-dev does not hold the example $unit" >&2
        exit 1
    }
done
# The core library needs no OpenSSL; the TLS library brings it.
if dpkg-deb -f "$work"/libsockets1_*.deb Depends | grep -q libssl; then
    echo "debian-package: libsockets1 depends on OpenSSL" >&2
    exit 1
fi
dpkg-deb -f "$work"/libsockets-tls1_*.deb Depends | grep -q libssl3 || {
    echo "debian-package: libsockets-tls1 does not depend on libssl3" >&2
    exit 1
}

cmake -DMODE=installed -DWITH_TLS=ON -DSOCKETS_SOURCE_DIR="$source_dir" -DWORK_DIR="$work/consumer" \
    "-DGENERATOR=Unix Makefiles" -DBUILD_TYPE=Release -DCXX_COMPILER=g++ \
    -DCXX_FLAGS= -DEXE_LINKER_FLAGS= -P tests/package/check_consumer.cmake
echo "debian-package: libsockets1, libsockets-tls1 and libsockets-dev built and installed; the" \
    "consumer and the TLS consumer ran on them through CMake and pkg-config"
