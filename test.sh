#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Build morvex and run the whole test suite this machine can run: unit
# tests and the end-to-end scenarios on the virtual board everywhere; on
# x86_64 also the real-kernel test (root only), the ARM build under an
# emulated ARM1176, the sanitizer build, the fuzzer, the clang++ build and
# the format check.
# --plan prints what would be installed and run here, and stops
# (MORVEX_ARCH=arm64 ./test.sh --plan: what a 64-bit Pi would do).
set -euo pipefail
cd "$(dirname "$0")"
. tools/packages.sh
for line in "${left_out[@]}"; do
    echo "test.sh: on $morvex_arch, leaving out $line"
done
if [ "${1:-}" = "--plan" ]; then
    echo "test.sh: packages:" $test_packages
    echo "test.sh: runs: build/main (unit tests, virtual-board scenarios${realkernel_packages:+, real-kernel test})"
    if [ -n "$extra_packages" ]; then echo "test.sh: runs: .ci/extra-builds.sh"; fi
    exit 0
fi
ensure_packages "$test_packages"
if [ -n "$extra_packages" ]; then
    tools/format-check.sh > /dev/null || { tools/format-check.sh; exit 1; }
fi
jobs=${MORVEX_JOBS:-$(nproc)}  # parallel build and test jobs
cmake -S . -B build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/main -j"$jobs"
ctest --test-dir build/main --output-on-failure -j"$jobs"
if [ -n "$extra_packages" ] && [ -f .ci/extra-builds.sh ]; then
    bash .ci/extra-builds.sh
fi
