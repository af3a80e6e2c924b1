# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# A Debian arm64 root file system for the booted Pi 3, cached: debootstrap's
# first stage on the host, its second stage chrooted under qemu-aarch64
# (about 11 minutes, most of it mkinitramfs under emulation). Sourced by
# run.sh after tests/realpi/fetch.sh.
#
#   rootfs_arm64 DIR     make DIR (once; DIR.done holds the package list)

# What the guest needs: systemd with udev and logind, the kernel and its
# initrd, and the clients a user's programs sit on (libinput, SDL2).
# dbus-user-session settles an alternative that libinput-tools' GUI
# libraries depend on, which debootstrap does not resolve by itself.
ROOTFS_PACKAGES=systemd,systemd-sysv,udev,kmod,dbus,libpam-systemd,initramfs-tools,linux-image-arm64,libinput-tools,libsdl2-2.0-0,sudo,evtest,i2c-tools,dbus-user-session
ROOTFS_SUITE=bookworm

# binfmt_register: qemu-aarch64 for foreign ELF files, unless the kernel has
# it already. Registered under our own name, so that removing it touches no
# one else's entry; binfmt_misc is mounted in this mount namespace only.
BINFMT_NAME=morvex-bootpi-aarch64
binfmt_register() {
    local mnt=/proc/sys/fs/binfmt_misc conf=/usr/lib/binfmt.d/qemu-aarch64.conf line
    if [ ! -f "$mnt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$mnt" ||
            { echo "rootfs: cannot mount binfmt_misc" >&2; return 1; }
        echo "rootfs: mounted binfmt_misc (this mount namespace only)"
    fi
    if grep -qs '^enabled' "$mnt/qemu-aarch64" || grep -qs '^enabled' "$mnt/$BINFMT_NAME"; then
        echo "rootfs: qemu-aarch64 already registered with binfmt_misc"
        return 0
    fi
    [ -f "$conf" ] || { echo "rootfs: no $conf (package qemu-user-static)" >&2; return 1; }
    line=$(grep -m1 '^:qemu-aarch64:' "$conf")
    echo ":$BINFMT_NAME:${line#:qemu-aarch64:}" > "$mnt/register" ||
        { echo "rootfs: cannot register qemu-aarch64 with binfmt_misc" >&2; return 1; }
    BINFMT_OURS=1
    echo "rootfs: registered qemu-aarch64 with binfmt_misc as $BINFMT_NAME"
}

binfmt_unregister() {
    [ "${BINFMT_OURS:-0}" = 1 ] || return 0
    BINFMT_OURS=0
    local entry=/proc/sys/fs/binfmt_misc/$BINFMT_NAME
    # Something else may have cleared every entry meanwhile (systemd-binfmt does).
    if [ -e "$entry" ]; then
        echo -1 > "$entry" && echo "rootfs: removed $BINFMT_NAME from binfmt_misc"
    else
        echo "rootfs: $BINFMT_NAME was no longer registered"
    fi
}

# The second stage, in a mount namespace of its own (binfmt_misc, /proc).
rootfs_second_stage() {
    local dir=$1
    binfmt_register || return 1
    # proc for the maintainer scripts; nothing mounted leaks out of this namespace.
    mount -t proc proc "$dir/proc"
    chroot "$dir" /debootstrap/debootstrap --second-stage
    local rc=$?
    umount "$dir/proc"
    binfmt_unregister
    return $rc
}

rootfs_arm64() {
    local dir=$1 uri start
    if [ -f "$dir.done" ] && [ "$(cat "$dir.done")" = "$ROOTFS_SUITE $ROOTFS_PACKAGES" ]; then
        return 0
    fi
    uri=$(archive_uri) || return 1
    rm -rf "$dir" "$dir.done"
    start=$(date +%s)
    echo "rootfs: debootstrap $ROOTFS_SUITE arm64 into $dir (first stage on the host)"
    env -u APT_CONFIG debootstrap --foreign --arch=arm64 --variant=minbase \
        --include="$ROOTFS_PACKAGES" "$ROOTFS_SUITE" "$dir" "$uri" > "$dir.log" 2>&1 ||
        { tail -n 20 "$dir.log" >&2; return 1; }
    echo "rootfs: second stage under qemu-aarch64 (about 11 minutes)"
    export -f binfmt_register binfmt_unregister rootfs_second_stage
    BINFMT_NAME=$BINFMT_NAME unshare -m --propagation private \
        bash -c 'rootfs_second_stage "$1"' _ "$dir" >> "$dir.log" 2>&1 ||
        { tail -n 20 "$dir.log" >&2; return 1; }
    grep '^rootfs:' "$dir.log"
    rm -rf "$dir"/var/cache/apt/archives/*.deb
    echo "$ROOTFS_SUITE $ROOTFS_PACKAGES" > "$dir.done"
    echo "rootfs: made in $(($(date +%s) - start)) s, $(du -sm "$dir" | cut -f1) MB"
}
