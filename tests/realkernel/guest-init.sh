#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the real-kernel test VM: set the machine up, run the scenario
# named by rk.scenario= on the kernel command line, print what it observed
# between markers on the console, power off.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /out
# Keep kernel messages off the console that carries the results.
echo 1 > /proc/sys/kernel/printk

# All buttons released before anyone reads the register: the page starts zeroed.
gplev set 0:ffffffff > /dev/null

while read -r mod; do
    insmod "/rk/modules/$mod" || echo "@@RK-PROGRESS insmod $mod failed"
done < /rk/modules/order

scenario=''
read -r cmdline < /proc/cmdline
for arg in $cmdline; do
    case $arg in rk.scenario=*) scenario=${arg#rk.scenario=} ;; esac
done

dump() {
    for f in /out/*; do
        [ -f "$f" ] || continue
        echo "@@RK-FILE ${f#/out/}"
        sed 's/^/@@RK|/' "$f"
    done
}

# A hung scenario must not hang the test: report what there is after 120 s.
(sleep 120; echo "@@RK-TIMEOUT"; dump; poweroff -f) &

. /rk/guest-lib.sh
echo "@@RK-BEGIN $scenario"
case $scenario in
    fg) scenario_fg ;;
    dm) scenario_dm ;;
    *) echo "@@RK-PROGRESS unknown scenario '$scenario'" ;;
esac

dump
echo "@@RK-DONE $scenario"
poweroff -f
