#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A package on a booted Pi: QEMU 10's raspi3b (or raspi2b; run chrooted in
# a Debian 13 tree) boots an SD card image of Debian 12 arm64 (armhf) with
# systemd on Debian's own kernel, initrd and device tree; a register file
# (at24c-eeprom) stands at the sample key map's expander address on I2C bus
# 1. In the guest, guest.sh installs the package that tools/debs.sh builds,
# reboots, and checks the service, the buttons (pressed here through
# QEMU's GPIO model over qtest), the clients (udev, libinput, SDL2), stop,
# start, -k, a broken key map, removal and purge.
#
#   run.sh [--board raspi3b|raspi2b] --source DIR --cache DIR --realpi-cache DIR --work DIR [--break WHAT]
#
#   raspi3b  Pi 3, Debian arm64, the arm64 package (the default)
#   raspi2b  Pi 2, Debian armhf, the armhf package (the static ARMv6
#            program); SDL2 only with the armhf cross compiler
#            (g++-arm-linux-gnueabihf)
#
# --break builds a deliberately broken package, to see which step catches
# it: udev (the rule for the GPIO character devices removed), group (the
# user morvex not in the input group), order (the unit started before the
# modules are loaded).
# The root file system is made once into --cache (about 11 minutes: the
# second stage under qemu-aarch64); the QEMU 10 tree is tests/realpi's.
# Exit status: 0 passed, 1 failed, 77 skipped (not root, a tool missing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../realpi/fetch.sh"
. "$here/../realpi/qtest.sh"
. "$here/rootfs.sh"
source_dir='' cache='' realpi_cache='' work='' broken='' board=raspi3b
usage="usage: $0 [--board raspi3b|raspi2b] --source DIR --cache DIR --realpi-cache DIR --work DIR [--break udev|group|order]"
while [ $# -gt 0 ]; do
    case $1 in
        --board) board=$2; shift 2 ;;
        --source) source_dir=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        --realpi-cache) realpi_cache=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --break) broken=$2; shift 2 ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
[ -n "$source_dir" ] && [ -n "$cache" ] && [ -n "$realpi_cache" ] && [ -n "$work" ] || { echo "$usage" >&2; exit 2; }
case $broken in ''|udev|group|order) ;; *) echo "$usage" >&2; exit 2 ;; esac
# The board's architecture, emulator, device tree, console and compilers
# for the guest's programs (static, and the one that links to the guest's SDL2).
case $board in
    raspi3b) arch=arm64 qemu=qemu-system-aarch64 dtb=broadcom/bcm2837-rpi-3-b.dtb
             tty=ttyS1 serials=(-serial null -serial stdio)  # the mini UART: the dtb's console
             cc_static=aarch64-linux-gnu-g++ cc_sdl=aarch64-linux-gnu-g++ triple=aarch64-linux-gnu ;;
    raspi2b) arch=armhf qemu=qemu-system-arm dtb=bcm2836-rpi-2-b.dtb
             tty=ttyAMA0 serials=(-serial stdio)
             cc_static=arm-linux-gnueabi-g++ cc_sdl=arm-linux-gnueabihf-g++ triple=arm-linux-gnueabihf ;;
    *) echo "$usage" >&2; exit 2 ;;
esac
name=bootpi-$arch
say() { echo "$name: $*"; }
skip() { say "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, binfmt_misc)"
need() { command -v "$1" > /dev/null || skip "'$1' not found; install the Debian package $2"; }
need debootstrap debootstrap
need mkfs.ext4 e2fsprogs
need dpkg-deb dpkg
need qemu-aarch64-static qemu-user-static
need "$cc_static" "g++-${cc_static%-g++}"
need cmake cmake
need flock util-linux
started=$SECONDS
mkdir -p "$cache" "$realpi_cache"
cache=$(cd "$cache" && pwd)

# --- the trees: QEMU 10, and the guest's root file system ---------------------
fetch_init "$realpi_cache"
exec 9> "$FETCH_CACHE/lock-qemu10"
flock 9
qemu10_tree "$FETCH_CACHE/qemu10" || { say "FAIL: no QEMU 10 tree"; exit 1; }
flock -u 9
qtree=$FETCH_CACHE/qemu10
exec 9> "$cache/lock-rootfs-$arch"
flock 9
rc=0
rootfs_make "$arch" "$cache/rootfs-$arch" || rc=$?
[ "$rc" -ne 77 ] || skip "the machine allows no binfmt_misc for the root file system's second stage"
[ "$rc" -eq 0 ] || { say "FAIL: no $arch root file system"; exit 1; }
rootfs=$cache/rootfs-$arch
# SDL2's headers for the cross build; the library is the guest's own.
fetch_init "$cache"
apt_for bookworm "$arch" || { say "FAIL: no package lists of bookworm/$arch"; exit 1; }
sdl_dev=$(unpack libsdl2-dev) || { say "FAIL: no libsdl2-dev:$arch"; exit 1; }
flock -u 9
say "trees ready after $((SECONDS - started)) s"

# --- this run's package and programs -------------------------------------------
rm -rf "$work"
mkdir -p "$work/files"
MORVEX_DEBS_BUILD=$work/debs MORVEX_JOBS=${MORVEX_JOBS:-2} "$source_dir/tools/debs.sh" "$arch" > "$work/debs.log" 2>&1 ||
    { cat "$work/debs.log"; say "FAIL: tools/debs.sh $arch"; exit 1; }
deb=$(ls "$work"/debs/debs/morvex_*_"$arch".deb)
say "package $(basename "$deb"), $(stat -c %s "$deb") bytes"
if [ -n "$broken" ]; then
    pkg=$work/broken
    dpkg-deb -R "$deb" "$pkg"
    rules=$(find "$pkg" -name 60-morvex.rules) unit=$(find "$pkg" -name morvex.service)
    case $broken in
        udev) sed -i '/KERNEL=="gpiochip\[0-9\]\*", GROUP="gpio"/d' "$rules" ;;
        group) sed -i 's/usermod -a -G gpio,i2c,input morvex/usermod -a -G gpio,i2c morvex/' "$pkg/DEBIAN/postinst" ;;
        order) sed -i -e '/^Requires=dev-uinput.device/d' \
                   -e 's/^After=.*/DefaultDependencies=no\nBefore=systemd-modules-load.service/' "$unit" ;;
    esac
    deb=$work/morvex_broken_$arch.deb
    dpkg-deb -b "$pkg" "$deb" > /dev/null
    dpkg-deb -R "$work"/debs/debs/morvex_*_"$arch".deb "$work/orig"
    say "BROKEN on purpose ($broken):"
    diff -r "$work/orig" "$pkg" | grep '^[<>]' | sed "s/^/$name:   /" || true
fi
flags=(-std=c++17 -O2 -Wall -Wextra)
"$cc_static" "${flags[@]}" -static -I"$source_dir/src" -o "$work/files/keyread" "$source_dir/tests/realpi/keyread.cpp" "$source_dir/src/keynames.cpp"
"$cc_static" "${flags[@]}" -static -o "$work/files/lineinfo" "$source_dir/tests/realpi/lineinfo.cpp"
if command -v "$cc_sdl" > /dev/null; then
    "$cc_sdl" "${flags[@]}" -D_REENTRANT -I"$sdl_dev/usr/include/SDL2" -I"$sdl_dev/usr/include/$triple" \
        -o "$work/files/sdlpad" "$here/sdlpad.cpp" "$rootfs/usr/lib/$triple/libSDL2-2.0.so.0" -Wl,--allow-shlib-undefined
else
    say "no $cc_sdl: the SDL2 program is left out"
fi
cp "$deb" "$work/files/morvex.deb"
cp "$here/guest.sh" "$work/files/guest.sh"
cp "$here/../support/unit-guest.sh" "$work/files/unit-guest.sh"
chmod 755 "$work/files/guest.sh"

# --- the SD card: the cached tree, a user, an autologin console --------------------
# Hard links to the cache: a file changed here is replaced, never written.
root=$work/root
cp -al "$rootfs" "$root"
own() { [ ! -e "$1" ] || { cp -a "$1" "$1.own" && mv "$1.own" "$1"; }; }
for f in etc/passwd etc/group etc/shadow etc/gshadow root/.profile etc/hostname etc/hosts; do own "$root/$f"; done
echo "pi:x:1000:1000:pi:/home/pi:/bin/bash" >> "$root/etc/passwd"
echo "pi:x:1000:" >> "$root/etc/group"
echo "pi:!:19000:0:99999:7:::" >> "$root/etc/shadow"
echo "pi:!::" >> "$root/etc/gshadow"
mkdir -p "$root/home/pi"
chown 1000:1000 "$root/home/pi"
echo "$board" > "$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$board" >> "$root/etc/hosts"
mkdir -p "$root/etc/systemd/system/serial-getty@$tty.service.d"
cat > "$root/etc/systemd/system/serial-getty@$tty.service.d/autologin.conf" <<'EOF'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin root --noclear --keep-baud 115200 %I $TERM
EOF
echo "[ \"\$(tty)\" = /dev/$tty ] && [ -x /root/bootpi/guest.sh ] && exec /root/bootpi/guest.sh" >> "$root/root/.profile"
cp -a "$work/files" "$root/root/bootpi"
kver=$(cd "$root/boot" && ls vmlinuz-* | sed 's/^vmlinuz-//' | sort -V | tail -n 1)
# QEMU runs in its tree: the card and the boot files go there, one
# directory for each work directory.
inside=/run/$name-$(basename "$work")
at=$qtree$inside
rm -rf "$at"
mkdir -p "$at"
cp "$root/boot/vmlinuz-$kver" "$at/vmlinuz"
cp "$root/boot/initrd.img-$kver" "$at/initrd.img"
cp "$root/usr/lib/linux-image-$kver/$dtb" "$at/board.dtb"
# One partition from 1 MiB on; QEMU takes only a card of a power of two.
card=$at/sd.img
truncate -s 2048M "$card"
mkfs.ext4 -q -F -E offset=1048576 -L root -d "$root" "$card" 2047M ||
    { say "FAIL: mkfs.ext4 -d"; exit 1; }
rm -rf "$root"
disk_id=$(printf '%08x' $((RANDOM * 65536 + RANDOM)))
mbr() {
    local le
    le() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
    printf "$(le $((0x$disk_id)))" | dd of="$card" bs=1 seek=440 conv=notrunc status=none
    # Not bootable, CHS unused (fe ff ff), Linux, LBA 2048, 2047 MiB of sectors.
    printf "\\x00\\xfe\\xff\\xff\\x83\\xfe\\xff\\xff$(le 2048)$(le $((2047 * 2048)))" |
        dd of="$card" bs=1 seek=446 conv=notrunc status=none
    printf '\x55\xaa' | dd of="$card" bs=1 seek=510 conv=notrunc status=none
}
mbr
say "card ready after $((SECONDS - started)) s (kernel $kver, PARTUUID $disk_id-01)"

# --- the boots ------------------------------------------------------------------------
# The sample's pins and the gamepad's, released (high) from the start: the
# level word starts at 0, which reads as every button pressed.
pins="4 17 22 23 24 27 5 6"
gpset=0x3f20001c gpclr=0x3f200028
qpid=''
trap '[ -z "$qpid" ] || kill "$qpid" 2> /dev/null || true' EXIT
# tap PINS: pressed (low) and released, held past a second: the emulated
# Pi grants edges and never delivers one, so a daemon just started sees its
# first press only at its check sample each second (then it polls), and the
# guest restarts the service with other key maps between its steps.
tap() {
    local hold=1.3
    qtest "writel $gpclr $(mask_of "$1")" && sleep "$hold" && qtest "writel $gpset $(mask_of "$1")" && sleep 0.3
}
# serve WHAT...: one request of the guest.
serve() {
    case $1 in
        tap) shift; tap "$*" ;;
        *) say "guest asked for '$*'"; return 1 ;;
    esac
}
# boot N: QEMU until it ends, the guest asks to reboot or is done, or the deadline.
boot() {
    local n=$1 deadline=$((SECONDS + 600)) log served=0 line num what reboot_at=''
    rm -f "$at/qtest.in" "$at/qtest.out" "$at/console.in"
    mkfifo "$at/qtest.in" "$at/qtest.out" "$at/console.in"
    : > "$work/console-$n.raw"
    # Read-write, so that neither end waits for the other to open it.
    exec 5<> "$at/console.in"
    chroot "$qtree" "$qemu" -M "$board" -m 1G -smp 4 -accel tcg \
        -kernel "$inside/vmlinuz" -initrd "$inside/initrd.img" -dtb "$inside/board.dtb" \
        -append "console=$tty,115200 root=PARTUUID=$disk_id-01 rw rootwait quiet systemd.show_status=0" \
        -drive "if=sd,format=raw,file=$inside/sd.img" "${serials[@]}" -display none -monitor none -no-reboot \
        -qtest "pipe:$inside/qtest" -qtest-log /dev/null \
        -device at24c-eeprom,bus=i2c-bus.1,address=0x20,rom-size=256,address-size=1 \
        < "$at/console.in" > "$work/console-$n.raw" 2> "$work/qemu-$n.log" &
    qpid=$!
    exec 3> "$at/qtest.in" 4< "$at/qtest.out"
    qtest "writel $gpset $(mask_of "$pins")" || say "FAIL: the pins not released through qtest"
    outcome=late
    while [ "$SECONDS" -lt "$deadline" ]; do
        log=$(tr -d '\r' < "$work/console-$n.raw")
        while read -r _ num what; do
            [ "$num" -gt "$served" ] || continue
            if serve $what; then echo "ok $num" >&5; else echo "fail $num" >&5; fi
            served=$num
        done < <(grep -o '@@BP-ASK [0-9]* .*' <<< "$log" || true)
        if grep -q '@@BP-DONE' <<< "$log"; then outcome=done; fi
        if grep -q '@@BP-REBOOT' <<< "$log"; then
            outcome=reboot
            reboot_at=${reboot_at:-$SECONDS}
            # A reboot that does not end QEMU: the card is synced, boot it afresh.
            [ $((SECONDS - reboot_at)) -lt 60 ] || break
        fi
        kill -0 "$qpid" 2> /dev/null || break
        sleep 0.2
    done
    if kill -0 "$qpid" 2> /dev/null; then
        [ "$outcome" = late ] && say "boot $n: not done after 600 s"
        [ "$outcome" = done ] || [ "$outcome" = late ] || say "boot $n: QEMU still running 60 s after the guest asked to reboot"
        kill "$qpid" 2> /dev/null || true
        sleep 2
        kill -KILL "$qpid" 2> /dev/null || true
    fi
    wait "$qpid" 2> /dev/null || true
    qpid=''
    exec 3>&- 4<&- 5>&-
    tr -d '\r' < "$work/console-$n.raw" > "$work/console-$n.txt"
}
boot_started=$SECONDS
boot 1
say "boot 1 (install) took $((SECONDS - boot_started)) s: $outcome"
if [ "$outcome" = reboot ]; then
    second=$SECONDS
    boot 2
    say "boot 2 took $((SECONDS - second)) s: $outcome"
fi

# --- results -------------------------------------------------------------------------
cat "$work"/console-[12].txt > "$work/console.txt" 2> /dev/null || true
grep -o '@@BP-[A-Z]* .*' "$work/console.txt" | sed -E 's/^@@BP-(PASS|FAIL|NOTE) /\1: /; s/^@@BP-SHOW /    | /' |
    grep -v -e '^@@BP-ASK' -e '^@@BP-BEGIN' | sed "s/^/$name: /" || true
passes=$(grep -c '@@BP-PASS ' "$work/console.txt" || true)
fails=$(grep -c '@@BP-FAIL ' "$work/console.txt" || true)
if ! grep -q '@@BP-DONE' "$work/console.txt"; then
    say "FAIL: the guest did not finish; end of its console:"
    grep -v '@@BP-' "$work/console.txt" | tail -n 30
    tail -n 5 "$work"/qemu-*.log
    fails=$((fails + 1))
fi
say "$passes checks passed, $fails failed in $((SECONDS - started)) s (console in $work/console.txt)"
rm -rf "$at"
[ "$fails" -eq 0 ] && [ "$passes" -gt 0 ]
