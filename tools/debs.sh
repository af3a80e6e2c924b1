#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages of morvex, built with CPack into build/debs/:
#   morvex_VERSION_arm64.deb  64-bit Raspberry Pi OS, Debian arm64
#                             (g++-aarch64-linux-gnu)
#   morvex_VERSION_armhf.deb  32-bit Raspberry Pi OS: the static ARMv6
#                             program (cmake/arm1176.cmake), since Debian's
#                             armhf compiler emits ARMv7 code that a Pi 1 or
#                             Zero cannot run
#   morvex_VERSION_HOST.deb   the host's own architecture
# Each program is checked first: the cross ones print their version on
# qemu-aarch64-static and qemu-arm-static -cpu arm1176.
#
#   tools/debs.sh [ARCH...]  as root it installs the packages it needs
#                             (tools/packages.sh: debs_packages), otherwise
#                             it names the missing ones and stops
# ARCH: host, arm64 or armhf; all three without one. MORVEX_DEBS_BUILD names
# another directory than build/ for the build trees and debs/ (a test's own).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/packages.sh
ensure_packages "$debs_packages"
jobs=${MORVEX_JOBS:-6}
base=${MORVEX_DEBS_BUILD:-build}
out=$base/debs
mkdir -p "$out"
archs=" ${*:-host arm64 armhf} "
for a in $archs; do
    case $a in host|arm64|armhf) ;; *) echo "debs: unknown architecture '$a' (host, arm64, armhf)" >&2; exit 2 ;; esac
done

# build DIR CMAKE-OPTIONS...: configure and build the program and its pages.
build() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DMORVEX_TESTS=OFF "$@" > "$dir.log" 2>&1 &&
        cmake --build "$dir" -j "$jobs" --target morvex man_pages >> "$dir.log" 2>&1 ||
        { tail -n 30 "$dir.log"; echo "debs: build of $dir failed" >&2; return 1; }
}

# version_check LABEL COMMAND...: the program's first line of -v.
version_check() {
    local label=$1 out first; shift
    # The whole text first: head closing the pipe early would kill the program with SIGPIPE.
    out=$("$@" -v) || { echo "debs: $label: -v failed" >&2; return 1; }
    first=${out%%$'\n'*}
    if [ "$first" != "morvex 1.3 (May 2013)" ]; then
        echo "debs: $label: -v printed '$first'" >&2
        return 1
    fi
    echo "debs: $label: $first"
}

package() {
    local dir=$1
    (cd "$dir" && cpack -G DEB -B "$PWD/cpack" > cpack.log 2>&1) ||
        { tail -n 30 "$dir/cpack.log"; echo "debs: cpack in $dir failed" >&2; return 1; }
    cp "$dir"/cpack/morvex_*.deb "$out/"
}

rm -f "$out"/morvex_*.deb
if [[ $archs == *" host "* ]]; then
    build "$base/deb-host"
    version_check host "$base/deb-host/morvex"
    package "$base/deb-host"
fi

if [[ $archs == *" arm64 "* ]]; then
    build "$base/deb-arm64" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake
    version_check arm64 qemu-aarch64-static -L /usr/aarch64-linux-gnu "$base/deb-arm64/morvex"
    package "$base/deb-arm64"
fi

if [[ $archs == *" armhf "* ]]; then
    build "$base/deb-armhf" -DCMAKE_TOOLCHAIN_FILE=cmake/arm1176.cmake -DMORVEX_STATIC=ON
    version_check "armhf (static ARMv6)" qemu-arm-static -cpu arm1176 "$base/deb-armhf/morvex"
    package "$base/deb-armhf"
fi

for deb in "$out"/morvex_*.deb; do
    arch=$(dpkg-deb -f "$deb" Architecture)
    echo "debs: $deb ($arch, $(stat -c %s "$deb") bytes)"
done
