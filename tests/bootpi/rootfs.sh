# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# A Debian root file system for the booted Pis, cached: debootstrap's first
# stage on the host, its second stage chrooted under qemu-user (about 15
# minutes, most of it mkinitramfs under emulation). Sourced by run.sh after
# tests/realpi/fetch.sh.
#
#   rootfs_make ARCH DIR   make DIR for arm64 (the Pi 3) or armhf (the Pi 2),
#                          once; DIR.done holds the package list

# What the guest needs: systemd with udev and logind, the kernel and its
# initrd, and the clients a user's programs sit on (libinput, SDL2).
# dbus-user-session settles an alternative that libinput-tools' GUI
# libraries depend on, which debootstrap does not resolve by itself.
ROOTFS_PACKAGES=systemd,systemd-sysv,udev,kmod,dbus,libpam-systemd,initramfs-tools,libinput-tools,libsdl2-2.0-0,sudo,evtest,i2c-tools,dbus-user-session
ROOTFS_SUITE=bookworm
# The kernel and qemu-user's name for each architecture.
declare -A ROOTFS_KERNEL=([arm64]=linux-image-arm64 [armhf]=linux-image-armmp)
declare -A ROOTFS_QEMU=([arm64]=aarch64 [armhf]=arm)

# binfmt_register CPU: qemu-CPU for foreign ELF files, unless the kernel has
# it already; 77 where the machine allows no binfmt_misc. Registered under our own name, so that removing it touches no
# one else's entry; binfmt_misc is mounted in this mount namespace only.
binfmt_register() {
    local cpu=$1 mnt=/proc/sys/fs/binfmt_misc conf line
    conf=/usr/lib/binfmt.d/qemu-$cpu.conf
    BINFMT_NAME=morvex-bootpi-$cpu
    if [ ! -f "$mnt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$mnt" ||
            { echo "rootfs: cannot mount binfmt_misc" >&2; return 77; }
        echo "rootfs: mounted binfmt_misc (this mount namespace only)"
    fi
    if grep -qs '^enabled' "$mnt/qemu-$cpu" || grep -qs '^enabled' "$mnt/$BINFMT_NAME"; then
        echo "rootfs: qemu-$cpu already registered with binfmt_misc"
        return 0
    fi
    [ -f "$conf" ] || { echo "rootfs: no $conf (package qemu-user-static)" >&2; return 1; }
    line=$(grep -m1 "^:qemu-$cpu:" "$conf")
    echo ":$BINFMT_NAME:${line#:qemu-"$cpu":}" > "$mnt/register" ||
        { echo "rootfs: cannot register qemu-$cpu with binfmt_misc" >&2; return 77; }
    BINFMT_OURS=1
    echo "rootfs: registered qemu-$cpu with binfmt_misc as $BINFMT_NAME"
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

# rootfs_second_stage CPU DIR, in a mount namespace of its own (binfmt_misc, /proc).
rootfs_second_stage() {
    local dir=$2
    binfmt_register "$1" || return $?
    # proc for the maintainer scripts; nothing mounted leaks out of this namespace.
    mount -t proc proc "$dir/proc"
    chroot "$dir" /debootstrap/debootstrap --second-stage
    local rc=$?
    umount "$dir/proc"
    binfmt_unregister
    return $rc
}

rootfs_make() {
    local arch=$1 dir=$2 uri start packages
    packages=$ROOTFS_PACKAGES,${ROOTFS_KERNEL[$arch]}
    if [ -f "$dir.done" ] && [ "$(cat "$dir.done")" = "$ROOTFS_SUITE $packages" ]; then
        return 0
    fi
    uri=$(archive_uri) || return 1
    rm -rf "$dir" "$dir.done"
    start=$(date +%s)
    echo "rootfs: debootstrap $ROOTFS_SUITE $arch into $dir (first stage on the host)"
    env -u APT_CONFIG debootstrap --foreign --arch="$arch" --variant=minbase \
        --include="$packages" "$ROOTFS_SUITE" "$dir" "$uri" > "$dir.log" 2>&1 ||
        { tail -n 20 "$dir.log" >&2; return 1; }
    echo "rootfs: second stage under qemu-${ROOTFS_QEMU[$arch]} (about 15 minutes)"
    export -f binfmt_register binfmt_unregister rootfs_second_stage
    local rc=0
    unshare -m --propagation private \
        bash -c 'rootfs_second_stage "$1" "$2"' _ "${ROOTFS_QEMU[$arch]}" "$dir" >> "$dir.log" 2>&1 || rc=$?
    [ "$rc" -eq 0 ] || { tail -n 20 "$dir.log" >&2; [ "$rc" -eq 77 ] && return 77; return 1; }
    grep '^rootfs:' "$dir.log"
    rm -rf "$dir"/var/cache/apt/archives/*.deb
    echo "$ROOTFS_SUITE $packages" > "$dir.done"
    echo "rootfs: made in $(($(date +%s) - start)) s, $(du -sm "$dir" | cut -f1) MB"
}
