#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What ./test.sh --plan chooses for each architecture: the packages, the
# steps, and one line for each part it leaves out. No kernel is among the
# packages: the guests' kernels are fetched into build/, and installing one
# would change the host's boot.
set -u
test_sh=$1
failed=0
check() {  # arch, expected output
    local got
    got=$(MORVEX_ARCH=$1 bash "$test_sh" --plan 2>&1)
    if [ "$got" != "$2" ]; then
        echo "FAIL: $1"
        diff <(echo "$2") <(echo "$got")
        failed=1
    fi
    if [[ "$got" =~ (^|[[:space:]])(linux-image|linux-headers|linux-modules|linux-binary)-[^[:space:]]* ]]; then
        echo "FAIL: $1: a kernel package among the host's: ${BASH_REMATCH[0]}"
        failed=1
    fi
}
native="cmake g++ make googletest libgtest-dev util-linux man-db systemd"
left_out() {
    echo "test.sh: on $1, leaving out the real-kernel and service tests: they boot Debian's amd64 kernel, which is not packaged for $1"
    echo "test.sh: on $1, leaving out the ARM1176 cross build on the emulated CPU: here the native build (build/main) is the ARM build"
    echo "test.sh: on $1, leaving out the sanitizer, fuzzer and clang++ builds, the Debian packages, the instruction counts and the format check: they check the same sources, on x86_64 (./test.sh there, CI)"
}
for arch in arm64 armhf armel; do
    check "$arch" "$(left_out "$arch")
test.sh: packages: $native
test.sh: runs: build/main (unit tests, virtual-board scenarios)"
done
check amd64 "test.sh: packages: $native qemu-system-x86 busybox-static evtest cpio xz-utils kmod debootstrap e2fsprogs qemu-system-arm device-tree-compiler g++-arm-linux-gnueabi qemu-user-static clang libclang-rt-14-dev g++-aarch64-linux-gnu g++-arm-linux-gnueabihf valgrind clang-format
test.sh: runs: build/main (unit tests, virtual-board scenarios, real-kernel test)
test.sh: runs: .ci/extra-builds.sh"
exit $failed
