#!/bin/sh
# SPDX-License-Identifier: MIT
# The guests' first process (busybox sh in a small initramfs): loads the
# modules that reach the root file system (the virtio disk, ext4), mounts
# /dev/vda and hands over to the system's own init there.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /newroot
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r m; do
    insmod "/modules/$m" || echo "initramfs: insmod $m failed"
done < /modules/order
n=0
while [ ! -b /dev/vda ] && [ "$n" -lt 100 ]; do
    usleep 100000
    n=$((n + 1))
done
if ! mount -t ext4 -o rw /dev/vda /newroot; then
    echo "initramfs: cannot mount /dev/vda"
    poweroff -f
fi
umount /sys /proc
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init
