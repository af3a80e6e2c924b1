# SPDX-License-Identifier: MIT
# Debian packages that building and testing morvex need, and a check that
# installs them when run as root or names the missing ones otherwise.
# Sourced by run.sh, test.sh and .ci/run.

build_packages="cmake g++ make"
test_packages="$build_packages googletest libgtest-dev clang libclang-rt-14-dev
  g++-arm-linux-gnueabi qemu-user-static qemu-system-x86 linux-image-amd64
  busybox-static evtest cpio xz-utils kmod util-linux
  qemu-system-arm device-tree-compiler debootstrap"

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
        echo "morvex: install them with: sudo apt-get install$missing" >&2
        return 1
    fi
}
