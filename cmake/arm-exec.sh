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
# the rest of the machine. Run as root, every user id is mapped to itself, so
# files can still be given to other users; as anyone else, the caller becomes
# root of the namespace. The static qemu matters: a dynamically linked one
# would be started by the host's loader, which then tries to load the ARM
# library named in LD_PRELOAD and complains on standard error.
set -eu
qemu=$(command -v qemu-arm-static) || {
    echo "arm-exec: qemu-arm-static not found (Debian package qemu-user-static)" >&2
    exit 2
}
QEMU_CPU=arm1176
QEMU_LD_PREFIX=${MORVEX_ARM_ROOT:-/usr/arm-linux-gnueabi}
export QEMU_CPU QEMU_LD_PREFIX

# ELF, 32-bit, little-endian, machine 40 (ARM), executable or shared object;
# the F flag opens the interpreter at registration.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
rule=":morvex-arm:M::$magic:$mask:$qemu:F"

inner='
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    printf "%s" "$ARM_EXEC_RULE" > /proc/sys/fs/binfmt_misc/register
    unset ARM_EXEC_RULE
    exec "$@"'
export ARM_EXEC_RULE="$rule"

if [ "$(id -u)" -ne 0 ]; then
    exec unshare --user --map-root-user --mount sh -eu -c "$inner" arm-exec "$@"
fi

# Root: map all ids once the namespace exists, then let the command go.
sync_dir=$(mktemp -d)
trap 'rm -rf "$sync_dir"' EXIT
mkfifo "$sync_dir/ready" "$sync_dir/go"
unshare --user --mount sh -eu -c '
    dir=$1; shift
    echo > "$dir/ready"
    read go < "$dir/go"
    '"$inner" arm-exec "$sync_dir" "$@" <&0 &
child=$!
read ready < "$sync_dir/ready"
echo "0 0 4294967295" > "/proc/$child/uid_map"
echo "0 0 4294967295" > "/proc/$child/gid_map"
echo > "$sync_dir/go"
status=0
wait "$child" || status=$?
exit "$status"
