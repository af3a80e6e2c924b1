# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Talking to QEMU's qtest socket: requests on descriptor 3, answers on 4
# (the caller opens both on the pipe's two ends). Problems are told through
# the caller's say. Sourced by board.sh and tests/bootpi/run.sh.
#
#   qtest LINE          one command to QEMU, its answer checked (OK)
#   qtest_read ADDRESS  the word QEMU reads there
#   mask_of PINS        PINS (comma- or space-separated) as a hexadecimal word

qtest() {
    local reply
    echo "$1" >&3
    read -r -t 10 reply <&4 || { say "qtest: no answer to '$1'"; return 1; }
    [ "$reply" = OK ] || { say "qtest: '$1' answered '$reply'"; return 1; }
}

qtest_read() {
    local reply
    echo "readl $1" >&3
    read -r -t 10 reply <&4 || { say "qtest: no answer to 'readl $1'"; return 1; }
    case $reply in "OK "*) printf '0x%08x\n' $((${reply#OK } & 0xffffffff)) ;; *) say "qtest: 'readl $1' answered '$reply'"; return 1 ;; esac
}

mask_of() {
    local m=0 p
    for p in $(echo "$1" | tr ',' ' '); do m=$((m | (1 << p))); done
    printf '0x%x' "$m"
}
