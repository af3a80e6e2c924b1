#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command in which every 32-bit ARM program, however it is started
# (by a test, by a runner that forks and execs it, by a shell), runs on
# qemu-arm-static emulating the Pi's ARM1176 with the armel libraries.
#
#   cmake/arm-exec.sh ctest --output-on-failure
#
# The ARM binary format is registered in a private user and mount namespace
# (binfmt_misc is per user namespace since Linux 6.7), so nothing changes for
# the rest of the machine. The static qemu matters: a dynamically linked one
# would itself be started by the host's loader, which then tries to load an
# ARM library named in LD_PRELOAD and complains on standard error.
set -eu
qemu=$(command -v qemu-arm-static) || {
    echo "arm-exec: qemu-arm-static not found (Debian package qemu-user-static)" >&2
    exit 2
}
QEMU_CPU=arm1176
QEMU_LD_PREFIX=${MORVEX_ARM_ROOT:-/usr/arm-linux-gnueabi}
export QEMU_CPU QEMU_LD_PREFIX

exec unshare --user --map-root-user --mount sh -eu -c '
    qemu=$1; shift
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    # ELF, 32-bit, little-endian, machine 40 (ARM), executable or shared
    # object; the F flag opens the interpreter now, outside any later root.
    printf "%s" ":morvex-arm:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x28\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F" \
        > /proc/sys/fs/binfmt_misc/register
    exec "$@"
' arm-exec "$qemu" "$@"
