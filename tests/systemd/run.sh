#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package on a booted Debian 12 with systemd: a minbase root
# file system (debootstrap, cached in the build directory) with the host's
# kernel under QEMU (TCG). Inside, guest.sh installs the package with dpkg,
# runs the service as the user morvex, adds the root drop-in and reboots;
# after the boot that started the service it stops it with systemctl stop
# and with morvex -k, renders the man pages, verifies the unit and purges
# the package, checking that nothing is left.
# The guest has no GPIO: a reserved page of RAM at the BCM2835 GPIO block's
# address (memmap=4K$0x20200000), read through /dev/mem, keeps morvex up.
#
#   run.sh --cpack CPACK --config CPackConfig.cmake --gplev BIN --cache DIR --work DIR
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, a package missing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cpack='' config='' gplev='' cache='' work=''
while [ $# -gt 0 ]; do
    case $1 in
        --cpack) cpack=$2; shift 2 ;;
        --config) config=$2; shift 2 ;;
        --gplev) gplev=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        *) echo "usage: $0 --cpack CPACK --config FILE --gplev BIN --cache DIR --work DIR" >&2; exit 2 ;;
    esac
done
[ -n "$cpack" ] && [ -n "$config" ] && [ -n "$gplev" ] && [ -n "$cache" ] && [ -n "$work" ] ||
    { echo "usage: $0 --cpack CPACK --config FILE --gplev BIN --cache DIR --work DIR" >&2; exit 2; }

skip() { echo "systemd-guest: SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, and the kernel image in /boot)"
need() { command -v "$1" > /dev/null || skip "'$1' not found; install the Debian package $2"; }
need debootstrap debootstrap
need qemu-system-x86_64 qemu-system-x86
need mkfs.ext4 e2fsprogs
need dpkg-deb dpkg

kver=$(uname -r)
if [ ! -f "/boot/vmlinuz-$kver" ] || [ ! -d "/lib/modules/$kver" ]; then
    kver=$(cd /lib/modules && for v in *; do [ -f "/boot/vmlinuz-$v" ] && echo "$v"; done | sort -V | tail -n 1)
fi
[ -n "$kver" ] && [ -f "/boot/initrd.img-$kver" ] ||
    skip "no kernel with modules and initrd in /boot; install the Debian package linux-image-amd64"

# --- the cached system image ---------------------------------------------------
# The archive that apt already uses.
mirror=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list /etc/apt/sources.list 2> /dev/null |
    sed -n 's/^URIs: *\(http[^ ]*\/debian\)$/\1/p; s/^deb \(http[^ ]*\/debian\) bookworm .*/\1/p' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
include=systemd-sysv,udev,man-db,dbus  # dbus: logind, for the shutdown button (powerkey.sh)
key="2 bookworm $include $kver $(sha256sum "$here/runner.service" | cut -c1-16)"
image=$cache/bookworm.img
mkdir -p "$cache"
if [ ! -f "$image" ] || [ "$(cat "$cache/key" 2> /dev/null)" != "$key" ]; then
    echo "systemd-guest: building the Debian 12 image ($key) from $mirror"
    started=$SECONDS
    rm -rf "$cache/root" "$image" "$cache/key"
    debootstrap --variant=minbase --include="$include" bookworm "$cache/root" "$mirror" \
        > "$cache/debootstrap.log" 2>&1 ||
        { tail -n 20 "$cache/debootstrap.log"; echo "systemd-guest: debootstrap failed" >&2; exit 1; }
    mkdir -p "$cache/root/lib/modules"
    cp -a "/lib/modules/$kver" "$cache/root/lib/modules/"
    echo morvex-guest > "$cache/root/etc/hostname"
    install -m 644 "$here/runner.service" "$cache/root/etc/systemd/system/morvex-guest-test.service"
    ln -s /etc/systemd/system/morvex-guest-test.service \
        "$cache/root/etc/systemd/system/multi-user.target.wants/morvex-guest-test.service"
    rm -rf "$cache/root/var/cache/apt/archives/"*.deb
    truncate -s 2G "$image.new"
    mkfs.ext4 -q -F -d "$cache/root" "$image.new"
    rm -rf "$cache/root"
    mv "$image.new" "$image"
    echo "$key" > "$cache/key"
    echo "systemd-guest: image built in $((SECONDS - started)) s"
fi

# --- this run: a copy of the image and a disk with the package and scripts ----
rm -rf "$work"
mkdir -p "$work/data" "$work/pkg"
"$cpack" -G DEB --config "$config" -B "$work/pkg" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "systemd-guest: cpack failed" >&2; exit 1; }
deb=$(ls "$work"/pkg/morvex_*.deb)
echo "systemd-guest: package $(basename "$deb"), $(stat -c %s "$deb") bytes"
# The control file as dpkg reads it: the description's quotes survive.
want_description='push-buttons on a Raspberry Pi as keys of a virtual keyboard
 morvex turns push-buttons on GPIO pins and on MCP23008/MCP23017 I2C
 expanders into key presses of the uinput keyboard "uinput-sample".'
got_description=$(dpkg-deb -f "$deb" Description)
[ "$got_description" = "$want_description" ] ||
    { printf 'systemd-guest: Description field:\n%s\n' "$got_description" >&2; exit 1; }
cp --sparse=always "$image" "$work/system.img"
cp "$deb" "$work/data/morvex.deb"
cp "$gplev" "$work/data/gplev"
cp "$here/guest.sh" "$here/powerkey.sh" "$work/data/"
truncate -s 64M "$work/data.img"
mkfs.ext4 -q -F -d "$work/data" "$work/data.img"

# Two boots of the same disks: guest.sh installs and asks for a reboot,
# then checks what the boot started.
started=$SECONDS
: > "$work/console.log"
for boot in 1 2; do
    timeout 600 qemu-system-x86_64 -accel tcg -m 1024 -smp 2 -nographic -no-reboot -net none \
        -kernel "/boot/vmlinuz-$kver" -initrd "/boot/initrd.img-$kver" \
        -drive "file=$work/system.img,format=raw,if=virtio" \
        -drive "file=$work/data.img,format=raw,if=virtio" \
        -append "root=/dev/vda rw console=ttyS0 memmap=4K\$0x20200000 panic=-1 systemd.show_status=0" \
        < /dev/null > "$work/console-$boot.raw" 2>&1 || true
    tr -d '\r' < "$work/console-$boot.raw" >> "$work/console.log"
    grep -q '@@SD-REBOOT' "$work/console-$boot.raw" || break
done
echo "systemd-guest: boots and test took $((SECONDS - started)) s (kernel $kver)"

# --- results -------------------------------------------------------------------
grep -o '@@SD[-A-Z]* .*' "$work/console.log" | sed 's/^@@SD-[A-Z]* /  /' > "$work/results" || true
grep '@@SD-NOTE ' "$work/console.log" | sed 's/.*@@SD-NOTE /systemd-guest: /' || true
fails=$(grep -c '@@SD-FAIL ' "$work/console.log" || true)
passes=$(grep -c '@@SD-PASS ' "$work/console.log" || true)
grep '@@SD-FAIL ' "$work/console.log" | sed 's/.*@@SD-FAIL /systemd-guest: FAIL: /' || true
grep '@@SD-LOG' "$work/console.log" | sed 's/.*@@SD-LOG \{0,1\}/  | /' || true
if ! grep -q '@@SD-DONE' "$work/console.log"; then
    echo "systemd-guest: FAIL: the guest did not finish; end of its console:"
    grep -v '@@SD' "$work/console.log" | tail -n 40
    exit 1
fi
echo "systemd-guest: $passes checks passed, $fails failed (console in $work/console.log)"
[ "$fails" -eq 0 ] && [ "$passes" -gt 0 ]
