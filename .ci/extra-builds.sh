#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The builds that check morvex beyond the host: run after the main test run.
#   (a) build/arm         ARMv6 cross build, unit and virtual-board tests on
#                         qemu-arm-static -cpu arm1176
#   (b) build/arm-static  the static ARMv6 program a Pi user copies to the
#                         board, run on the same emulated CPU and, as root,
#                         on the real kernels of emulated Pis (tests/realpi;
#                         skipped without $realkernel_packages)
#   (c) build/asan        AddressSanitizer and UBSan build, whole test suite
#   (d) build/fuzz        libFuzzer run of the configuration loader (clang++)
#   (e) build/clang       the whole tree built and tested with clang++
#   (f) build/debs        the Debian packages (tools/debs.sh): arm64, armhf
#                         (static ARMv6) and the host's, each program's -v
#                         checked on its emulated CPU first
#   (g) build/bench       instructions per poll under callgrind (Release),
#                         checked against the bounds in tools/bench.sh; it
#                         also shows the size and VmRSS the Pi Zero tests
#                         of (b) left in build/arm-static
# Any failure fails the script. The Debian packages it needs are
# $unit_packages and $extra_packages of tools/packages.sh, installed here
# when missing and running as root. qemu-user-static conflicts with
# qemu-user-binfmt; neither qemu-user nor the machine's binfmt registration
# is used.
set -euo pipefail

cd "$(dirname "$0")/.."
jobs=${MORVEX_JOBS:-$(nproc)}
fuzz_seconds=${MORVEX_FUZZ_SECONDS:-60}
. tools/packages.sh

step() { echo; echo "== $*  (at ${SECONDS}s)"; }

configure_build() {  # dir, cmake options...; then the build targets in $targets
    local dir=$1; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
        cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}
}

run_ctest() {  # dir, ctest options...
    local dir=$1; shift
    (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

arm_build() {
    targets='' configure_build build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm1176.cmake &&
        (cd build/arm && ../../cmake/arm-exec.sh ctest --output-on-failure -j "$jobs")
}

arm_static_build() {
    targets="morvex realpi_keyread realpi_lineinfo" configure_build build/arm-static -DCMAKE_TOOLCHAIN_FILE=cmake/arm1176.cmake \
        -DMORVEX_STATIC=ON &&
        run_ctest build/arm-static -L arm-static
}

# The gpio-sim guest has run the g++ program already; its kernel is not
# fetched again for this build.
sanitizer_build() {
    targets='' configure_build build/asan -DMORVEX_SANITIZE=ON &&
        run_ctest build/asan -E '^realpi_'
}

# The same tree with clang++: warnings are errors there too. The real-kernel
# tests, the systemd guest test and the long run have run against the g++
# program already.
clang_build() {
    targets='' CXX=clang++ configure_build build/clang &&
        run_ctest build/clang -E '^(realkernel|systemd_guest|realpi_.*)$' -LE long
}

fuzz_build() {
    targets=config_fuzz CXX=clang++ configure_build build/fuzz -DMORVEX_FUZZ=ON \
        -DMORVEX_FUZZ_SECONDS="$fuzz_seconds" &&
        run_ctest build/fuzz -L fuzz || return 1
    grep -h -E "^Done [0-9]+ runs|stat::(number_of_executed_units|average_exec_per_sec|new_units_added)" \
        build/fuzz/Testing/Temporary/LastTest.log || true
}

debian_packages() {
    MORVEX_JOBS=$jobs bash tools/debs.sh
}

# The table stays in the log; only a figure over its bound fails the step.
bench() {
    tools/bench.sh --check
}

ensure_packages "$unit_packages $extra_packages"

# Every step runs even when an earlier one failed; the script fails at the end.
# (Inside a tested call bash ignores set -e, so the steps chain with &&.)
failed=()
run_step() {  # label, function
    step "$1"
    if ! "$2"; then
        failed+=("$1")
        echo "== FAILED: $1"
    fi
}
run_step "(a) ARM1176 build, tests on the emulated CPU" arm_build
run_step "(b) static ARM1176 program" arm_static_build
run_step "(c) AddressSanitizer and UndefinedBehaviorSanitizer" sanitizer_build
run_step "(d) configuration loader fuzzing, ${fuzz_seconds} s" fuzz_build
run_step "(e) clang++ build and tests" clang_build
run_step "(f) Debian packages" debian_packages
run_step "(g) instructions per poll" bench

echo
if [ ${#failed[@]} -ne 0 ]; then
    printf 'extra-builds: failed after %ss:' "$SECONDS"
    printf ' %s;' "${failed[@]}"
    echo
    exit 1
fi
echo "extra-builds: all passed in ${SECONDS}s"
