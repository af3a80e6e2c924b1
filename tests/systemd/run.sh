#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package on booted Debian systems with systemd, one guest per
# release: Debian 11 (systemd 247, the base of many Raspberry Pi OS
# installs) and Debian 12 (systemd 252). Each is a minbase root file system
# (debootstrap, cached in the build directory) under QEMU (TCG), booted on
# Debian 12's amd64 kernel, fetched and unpacked into the build directory
# (tests/realpi/fetch.sh), through a busybox initramfs that loads the disk
# and ext4 modules and switches to the root file system; the kernel's
# modules are copied into each image. Inside, guest.sh installs the package
# with dpkg, runs the service as the user morvex, adds the root drop-in and
# reboots; after the boot that started the service it takes it through its
# steps (stop, morvex -k, a gamepad, the unit and man pages, purge).
# Debian 12 installs the package of this build; Debian 11, whose C library
# is older than the one this build links against, the same sources built as
# a static program (MORVEX_STATIC), whose package asks for no C library.
# The guest has no GPIO: a reserved page of RAM at the BCM2835 GPIO block's
# address (memmap=4K$0x20200000), read through /dev/mem, keeps morvex up.
#
#   run.sh --cpack CPACK --config CPackConfig.cmake --cmake CMAKE --source DIR
#          --gplev BIN --fetch DIR --cache DIR --work DIR
#
# SYSTEMD_RELEASES="bullseye" (or "bookworm") runs one guest only.
# Exit status: 0 passed, 1 failed, 77 skipped (not root, a package missing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage="usage: $0 --cpack CPACK --config FILE --cmake CMAKE --source DIR --gplev BIN --fetch DIR --cache DIR --work DIR"
cpack='' config='' cmake='' source='' gplev='' fetch='' cache='' work=''
while [ $# -gt 0 ]; do
    case $1 in
        --cpack) cpack=$2; shift 2 ;;
        --config) config=$2; shift 2 ;;
        --cmake) cmake=$2; shift 2 ;;
        --source) source=$2; shift 2 ;;
        --gplev) gplev=$2; shift 2 ;;
        --fetch) fetch=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
for v in "$cpack" "$config" "$cmake" "$source" "$gplev" "$fetch" "$cache" "$work"; do
    [ -n "$v" ] || { echo "$usage" >&2; exit 2; }
done
releases=${SYSTEMD_RELEASES:-bullseye bookworm}
declare -A systemd_of=([bullseye]=247 [bookworm]=252)

say() { echo "systemd-guest: $*"; }
skip() { say "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, and the images' file ownership)"
need() { command -v "$1" > /dev/null || skip "'$1' not found; install the Debian package $2"; }
need debootstrap debootstrap
need qemu-system-x86_64 qemu-system-x86
need mkfs.ext4 e2fsprogs
need dpkg-deb dpkg
need apt-get apt
need cpio cpio
need depmod kmod
need modinfo kmod
need flock util-linux
need objdump binutils
if [ ! -x /bin/busybox ] || ldd /bin/busybox > /dev/null 2>&1; then
    skip "no static /bin/busybox; install the Debian package busybox-static"
fi

# --- the kernel: Debian 12's, unpacked, never installed -----------------------
. "$here/../realpi/fetch.sh"
fetch_init "$fetch"
started=$SECONDS
fetch_kernel systemd-guest bookworm amd64 linux-image-amd64 || exit 1
unset APT_CONFIG  # the private configuration is for fetching only
moddir=$mtree/lib/modules/$kver
[ -f "$kernel" ] && [ -d "$moddir" ] || { say "FAIL: linux-image-$kver holds no vmlinuz or modules"; exit 1; }
say "kernel $kver, ready after $((SECONDS - started)) s"

rm -rf "$work"
mkdir -p "$work" "$cache"

# --- the initramfs: busybox and the modules that reach the root disk ----------
ird=$work/initramfs
mkdir -p "$ird/bin" "$ird/modules"
cp /bin/busybox "$ird/bin/busybox"
ln -s busybox "$ird/bin/sh"
install -m 755 "$here/initramfs-init.sh" "$ird/init"
: > "$ird/modules/order"
declare -A added=()
# add_module NAME: its file, after those it depends on (none for built-ins).
add_module() {
    local name=$1 file dep
    [ -n "${added[$name]:-}" ] && return 0
    added[$name]=1
    file=$(find "$moddir" -name "$name.ko*" -o -name "${name//_/-}.ko*" | head -n 1)
    if [ -z "$file" ]; then
        grep -q "/${name}.ko\$" "$moddir/modules.builtin" 2> /dev/null && return 0
        say "FAIL: kernel $kver has no module $name"
        exit 1
    fi
    for dep in $(modinfo -F depends "$file" | tr ',' ' '); do add_module "$dep"; done
    case $file in
        *.ko) cp "$file" "$ird/modules/$name.ko" ;;
        *.ko.xz) xz -dc "$file" > "$ird/modules/$name.ko" ;;
        *) say "FAIL: module file $file: unknown compression"; exit 1 ;;
    esac
    echo "$name.ko" >> "$ird/modules/order"
}
# ext4 asks for crc32c by its crypto name, which nothing resolves before
# the root file system is there.
for m in virtio_pci virtio_blk crc32c_generic ext4; do add_module "$m"; done
(cd "$ird" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) > "$work/initramfs.cpio"

# --- the cached system images, one per release --------------------------------
mirror=$(archive_uri) || mirror=http://deb.debian.org/debian
include=systemd-sysv,udev,man-db,dbus  # dbus: logind, for the shutdown button (powerkey.sh)
# image RELEASE: the release's root file system once (debootstrap), and its
# image with this kernel's modules and the test runner whenever they change.
image() {
    local rel=$1 root=$cache/$1-root img=$cache/$1.img stage=$cache/$1-stage rootkey key t0=$SECONDS
    rootkey="1 $rel $include"
    if [ "$(cat "$root.key" 2> /dev/null)" != "$rootkey" ]; then
        say "$rel: debootstrap from $mirror"
        rm -rf "$root" "$root.key"
        debootstrap --variant=minbase --include="$include" "$rel" "$root" "$mirror" > "$cache/$rel-debootstrap.log" 2>&1 ||
            { tail -n 20 "$cache/$rel-debootstrap.log"; say "FAIL: $rel: debootstrap failed"; return 1; }
        rm -rf "$root/var/cache/apt/archives/"*.deb
        echo "$rootkey" > "$root.key"
    fi
    key="$rootkey $kver $(cat "$here/runner.service" "$here/initramfs-init.sh" | sha256sum | cut -c1-16)"
    [ -f "$img" ] && [ "$(cat "$img.key" 2> /dev/null)" = "$key" ] && return 0
    rm -rf "$stage" "$img" "$img.key"
    # Hard links to the kept tree: only new files are written into it.
    cp -al "$root" "$stage"
    mkdir -p "$stage/lib/modules"
    cp -a "$moddir" "$stage/lib/modules/"
    depmod -b "$stage" "$kver"
    rm -f "$stage/etc/hostname"
    echo "morvex-$rel" > "$stage/etc/hostname"
    install -m 644 "$here/runner.service" "$stage/etc/systemd/system/morvex-guest-test.service"
    mkdir -p "$stage/etc/systemd/system/multi-user.target.wants"
    ln -s /etc/systemd/system/morvex-guest-test.service \
        "$stage/etc/systemd/system/multi-user.target.wants/morvex-guest-test.service"
    truncate -s 2G "$img.new"
    mkfs.ext4 -q -F -d "$stage" "$img.new"
    rm -rf "$stage"
    mv "$img.new" "$img"
    echo "$key" > "$img.key"
    say "$rel: image built in $((SECONDS - t0)) s"
}

# --- the packages ----------------------------------------------------------------
# package RELEASE: the .deb for it in $work/pkg-RELEASE.
package() {
    local rel=$1 out=$work/pkg-$1 cfg=$config static=$cache/static-build
    if [ "$rel" = bullseye ]; then
        "$cmake" -S "$source" -B "$static" -DCMAKE_BUILD_TYPE=Release -DMORVEX_STATIC=ON -DMORVEX_TESTS=OFF \
            > "$work/static-build.log" 2>&1 &&
            "$cmake" --build "$static" -j "${MORVEX_JOBS:-4}" >> "$work/static-build.log" 2>&1 ||
            { tail -n 30 "$work/static-build.log"; say "FAIL: the static build"; return 1; }
        cfg=$static/CPackConfig.cmake
    fi
    "$cpack" -G DEB --config "$cfg" -B "$out" > "$work/cpack-$rel.log" 2>&1 ||
        { cat "$work/cpack-$rel.log"; say "FAIL: cpack for $rel"; return 1; }
}

pids=()
for rel in $releases; do
    [ -n "${systemd_of[$rel]:-}" ] || { say "unknown release $rel"; exit 2; }
    image "$rel" > "$work/image-$rel.log" 2>&1 &
    pids+=($!)
    package "$rel" > "$work/package-$rel.log" 2>&1 &
    pids+=($!)
done
prepared=0
for p in "${pids[@]}"; do wait "$p" || prepared=1; done
cat "$work"/image-*.log "$work"/package-*.log
[ "$prepared" -eq 0 ] || exit 1

# The control file as dpkg reads it: the description's quotes survive.
want_description='push-buttons on a Raspberry Pi as keys of a virtual keyboard
 morvex turns push-buttons on GPIO pins and on MCP23008/MCP23017 I2C
 expanders into key presses of the uinput keyboard "uinput-sample".'
for rel in $releases; do
    deb=$(ls "$work/pkg-$rel"/morvex_*.deb)
    got_description=$(dpkg-deb -f "$deb" Description)
    [ "$got_description" = "$want_description" ] ||
        { printf 'systemd-guest: Description field:\n%s\n' "$got_description" >&2; exit 1; }
    # The C library the package asks for has every symbol version its
    # program needs (none for the static one).
    dpkg-deb -x "$deb" "$work/pkg-$rel/tree"
    glibc=$(objdump -T "$work/pkg-$rel/tree/usr/sbin/morvex" 2> /dev/null | grep -o 'GLIBC_[0-9.]*' |
        sed 's/^GLIBC_//' | sort -V | tail -n 1 || true)
    asks=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
    say "$rel: package $(basename "$deb"), $(stat -c %s "$deb") bytes, Depends: '$(dpkg-deb -f "$deb" Depends)'," \
        "program needs glibc ${glibc:-none}"
    if [ -n "$glibc" ] && ! { [ -n "$asks" ] && dpkg --compare-versions "$asks" ge "$glibc"; }; then
        say "FAIL: $rel: the program needs glibc $glibc, the package asks for '${asks:-any}'"
        exit 1
    fi
done

# --- the runs: a copy of the image and a disk with the package and scripts ----
# boot_release RELEASE: two boots of the same disks; guest.sh installs and
# asks for a reboot, then takes the service through its steps.
boot_release() {
    local rel=$1 dir=$work/$1 boot t0=$SECONDS
    mkdir -p "$dir/data"
    cp --sparse=always "$cache/$rel.img" "$dir/system.img"
    cp "$work/pkg-$rel"/morvex_*.deb "$dir/data/morvex.deb"
    cp "$gplev" "$dir/data/gplev"
    cp "$here/guest.sh" "$here/powerkey.sh" "$here/../support/unit-guest.sh" "$dir/data/"
    truncate -s 64M "$dir/data.img"
    mkfs.ext4 -q -F -d "$dir/data" "$dir/data.img"
    : > "$dir/console.log"
    for boot in 1 2; do
        timeout 600 qemu-system-x86_64 -accel tcg -m 1024 -smp 2 -nographic -no-reboot -net none \
            -kernel "$kernel" -initrd "$work/initramfs.cpio" \
            -drive "file=$dir/system.img,format=raw,if=virtio" \
            -drive "file=$dir/data.img,format=raw,if=virtio" \
            -append "rdinit=/init console=ttyS0 memmap=4K\$0x20200000 panic=-1 systemd.show_status=0" \
            < /dev/null > "$dir/console-$boot.raw" 2>&1 || true
        tr -d '\r' < "$dir/console-$boot.raw" >> "$dir/console.log"
        grep -q '@@SD-REBOOT' "$dir/console-$boot.raw" || break
    done
    echo "$((SECONDS - t0))" > "$dir/seconds"
}
for rel in $releases; do boot_release "$rel" & done
wait

# --- results, per release -------------------------------------------------------
failed=0
for rel in $releases; do
    log=$work/$rel/console.log
    echo "systemd-guest: === $rel (systemd ${systemd_of[$rel]} expected), boots and test took $(cat "$work/$rel/seconds") s"
    grep '@@SD-NOTE ' "$log" | sed "s/.*@@SD-NOTE /systemd-guest: $rel: /" || true
    grep -E '@@SD-(PASS|FAIL) ' "$log" | sed -E "s/.*@@SD-(PASS|FAIL) /\1 /; s/^/  $rel: /" || true
    grep '@@SD-LOG' "$log" | sed 's/.*@@SD-LOG \{0,1\}/  | /' || true
    got=$(sed -n 's/.*@@SD-NOTE systemd \([0-9]*\).*/\1/p' "$log" | head -n 1)
    if [ "$got" != "${systemd_of[$rel]}" ]; then
        say "FAIL: $rel: the guest ran systemd '${got}', not ${systemd_of[$rel]}"
        failed=1
    fi
    fails=$(grep -c '@@SD-FAIL ' "$log" || true)
    passes=$(grep -c '@@SD-PASS ' "$log" || true)
    if ! grep -q '@@SD-DONE' "$log"; then
        say "FAIL: $rel: the guest did not finish; end of its console:"
        grep -v '@@SD' "$log" | tail -n 40
        failed=1
    fi
    say "$rel: $passes checks passed, $fails failed (console in $log)"
    [ "$fails" -eq 0 ] && [ "$passes" -gt 0 ] || failed=1
done
[ "$failed" -eq 0 ]
