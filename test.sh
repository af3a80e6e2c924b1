#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Build morvex and run the whole test suite: unit tests, the end-to-end
# scenarios on the virtual board, the real-kernel test (root only), the
# ARM build under an emulated ARM1176, the sanitizer build and the fuzzer.
set -euo pipefail
cd "$(dirname "$0")"
. tools/packages.sh
ensure_packages "$test_packages"
jobs=$(nproc)
cmake -S . -B build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/main -j"$jobs"
ctest --test-dir build/main --output-on-failure -j"$jobs"
if [ -f .ci/extra-builds.sh ]; then
    bash .ci/extra-builds.sh
fi
