# SPDX-License-Identifier: MIT
# The one list of Debian packages that building and testing morvex need, by
# what needs them and by the machine's architecture, and a check that
# installs them when run as root or names the missing ones otherwise.
# Sourced by run.sh, test.sh, tools/debs.sh, .ci/run and .ci/extra-builds.sh.

# The machine's Debian architecture; MORVEX_ARCH names another one, to see
# what would be chosen there (./test.sh --plan).
morvex_arch=${MORVEX_ARCH:-$(dpkg --print-architecture 2>/dev/null || uname -m)}

# The daemon itself.
build_packages="cmake g++ make"
# Unit tests and virtual-board scenarios: run natively everywhere.
# man-db and systemd: the man pages rendered, the unit verified.
unit_packages="$build_packages googletest libgtest-dev util-linux man-db systemd"
case "$morvex_arch" in
amd64 | x86_64)
    # The real-kernel test: Debian's amd64 kernel booted under QEMU. Tools
    # only: the guests' kernels are fetched into build/, never installed.
    realkernel_packages="qemu-system-x86 busybox-static evtest cpio xz-utils kmod"
    # The service test: a Debian 12 system made with debootstrap, booted under QEMU.
    realkernel_packages="$realkernel_packages debootstrap e2fsprogs"
    # The emulated Pis (tests/realpi): QEMU 7.2's raspi0 and raspi2b, device
    # trees mended with fdtput; QEMU 10 comes in a Debian 13 tree (debootstrap).
    realkernel_packages="$realkernel_packages qemu-system-arm device-tree-compiler"
    # The packages on booted Pis (tests/bootpi): the same, with the cross
    # compilers and qemu-user-static below (the armhf one for SDL2 on the Pi 2).
    # .ci/extra-builds.sh: ARM1176 cross build on qemu-user, sanitizers,
    # fuzzer, clang++, the Debian packages (arm64 cross compiler), the
    # instructions per poll (callgrind).
    extra_packages="g++-arm-linux-gnueabi qemu-user-static clang libclang-rt-14-dev
      g++-aarch64-linux-gnu g++-arm-linux-gnueabihf valgrind"
    # tools/format-check.sh: the style is fitted to Debian 12's clang-format.
    extra_packages="$extra_packages clang-format"
    left_out=()
    ;;
*)
    realkernel_packages=""
    extra_packages=""
    left_out=(
        "the real-kernel and service tests: they boot Debian's amd64 kernel, which is not packaged for $morvex_arch"
        "the ARM1176 cross build on the emulated CPU: here the native build (build/main) is the ARM build"
        "the sanitizer, fuzzer and clang++ builds, the Debian packages, the instruction counts and the format check: they check the same sources, on x86_64 (./test.sh there, CI)"
    )
    ;;
esac
test_packages="$unit_packages $realkernel_packages $extra_packages"
# tools/debs.sh: the host's package, the arm64 one (cross compiler, checked on
# qemu-user) and the static ARMv6 one (armel cross compiler), packed by CPack.
debs_packages="$build_packages g++-aarch64-linux-gnu g++-arm-linux-gnueabi qemu-user-static dpkg"

missing_packages() {
    local p missing=""
    for p in $1; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
    done
    echo "$missing"
}

# ensure_packages "list": install what is missing (root), or say what is.
ensure_packages() {
    local missing
    missing=$(missing_packages "$1")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
    else
        echo "morvex: these Debian packages are missing:$missing" >&2
        echo "morvex: install them as root (for example with sudo): apt-get install$missing" >&2
        return 1
    fi
}
