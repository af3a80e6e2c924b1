# SPDX-License-Identifier: MIT
# Shell helpers shared by the guests of the real-kernel tests (busybox sh):
# sourced by tests/realkernel/guest-lib.sh and tests/realpi/guest-lib.sh.

# wait_for SECONDS COMMAND...: poll every 50 ms; 1 on timeout.
wait_for() {
    local n=$(($1 * 20))
    shift
    while [ "$n" -gt 0 ]; do
        "$@" && return 0
        usleep 50000
        n=$((n - 1))
    done
    return 1
}

file_has() { grep -q -- "$2" "$1" 2> /dev/null; }
gone() { [ ! -e "/proc/$1" ]; }
