#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of an emulated-board guest: set the machine up, load the modules,
# run the cases of /pi/params (guest-lib.sh), print what they observed
# between markers on the console, power off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /out
# Kernel messages stay off the console that carries the results.
echo 1 > /proc/sys/kernel/printk

. /pi/params
. /pi/guest-lib.sh

# A hung case must not hang the test: report what there is.
(sleep "$GUEST_SECONDS"; echo "@@PI-TIMEOUT"; dump; poweroff -f) &
# A heartbeat tells the host that the guest itself still runs.
(while :; do sleep 10; echo "@@PI-ALIVE $(cut -d' ' -f1 /proc/uptime)"; done) &

for m in $MODULES; do
    insmod "/pi/modules/$m.ko" || echo "@@PI-NOTE insmod $m failed"
done
echo "@@PI-BEGIN $(uname -r) $(cut -d" " -f1 /proc/uptime)"
for c in $CASES; do
    if [ "$c" = xio ]; then run_xio; else run_case "$c"; fi
done
dump
echo "@@PI-DONE"
poweroff -f
