#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Real-kernel end-to-end test: boots Debian 12's amd64 kernel under QEMU (TCG)
# with an initramfs holding busybox, the evdev and uinput modules, evtest,
# the freshly built morvex and the test tools, runs the foreground and the
# daemon scenarios (guest-lib.sh; one boot each, in parallel) and compares
# what they observed with the files in expected/: the keyboard and the
# gamepad as the input layer lists them, the events evtest reads from each
# while gplev presses buttons in GPLEV0, standard output and error, and in
# daemon mode the system log, the lock file and its lock, and the exit
# statuses. The foreground boot also runs a configuration with more gamepad
# buttons and a button above 255 on the keyboard (gp.conf).
# The kernel packages are fetched once into the cache directory with a
# private apt configuration (../realpi/fetch.sh), never installed on the host.
#
#   run.sh --morvex BIN --gplev BIN --rkreap BIN --cache DIR [--work DIR] [--serial] [--realtime]
#   (from a build: ctest -R realkernel --output-on-failure)
#
# RK_SCENARIOS="fg" or "dm" boots only one scenario (for debugging).
#
# The guest's clock counts executed instructions (QEMU -icount, 2 ns each;
# idle time is skipped), so a loaded host does not stretch the daemon's poll
# period as the guest sees it; --realtime boots with the host's clock instead.
#
# Exit status: 0 passed, 1 failed (a failed download too), 77 skipped (not
# root, or a tool missing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
morvex='' gplev='' rkreap='' work='' cache='' parallel=1 clock="-icount shift=1,sleep=off"
while [ $# -gt 0 ]; do
    case $1 in
        --morvex) morvex=$2; shift 2 ;;
        --gplev) gplev=$2; shift 2 ;;
        --rkreap) rkreap=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        --serial) parallel=0; shift ;;
        --realtime) clock=; shift ;;
        *) echo "usage: $0 --morvex BIN --gplev BIN --rkreap BIN --cache DIR [--work DIR] [--serial] [--realtime]" >&2; exit 2 ;;
    esac
done
for b in "$morvex" "$gplev" "$rkreap"; do
    if [ -z "$b" ] || [ ! -x "$b" ]; then
        echo "realkernel: missing program '$b'" >&2
        exit 2
    fi
done

skip() { echo "realkernel: SKIPPED: $*"; exit 77; }

# --- what the test needs from the host -------------------------------------
[ "$(id -u)" -eq 0 ] || skip "needs root (private apt downloads, as for the emulated Pis)"
need() { command -v "$1" > /dev/null || skip "'$1' not found; install the Debian package $2"; }
need qemu-system-x86_64 qemu-system-x86
need apt-get apt
need dpkg-deb dpkg
need flock util-linux
need cpio cpio
need modinfo kmod
need evtest evtest
need ldd libc-bin
need xz xz-utils
if [ ! -x /bin/busybox ] || ldd /bin/busybox > /dev/null 2>&1; then
    skip "no static /bin/busybox; install the Debian package busybox-static"
fi
[ -n "$cache" ] || { echo "realkernel: missing --cache" >&2; exit 2; }

# Debian 12's kernel, fetched and unpacked into the cache, never installed.
. "$here/../realpi/fetch.sh"
mkdir -p "$cache"
fetch_init "$cache"
fetch_kernel realkernel bookworm amd64 linux-image-amd64 || exit 1
moddir=
for d in "$mtree/lib/modules/$kver" "$mtree/usr/lib/modules/$kver"; do
    [ -d "$d" ] && moddir=$d
done
[ -n "$moddir" ] && [ -f "$kernel" ] || { echo "realkernel: FAIL: no image or modules in $ktree"; exit 1; }

if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/realkernel.XXXXXX)
fi
rm -rf "$work"
mkdir -p "$work"
root=$work/root
echo "realkernel: kernel $kver, work directory $work"

# --- initramfs ---------------------------------------------------------------
mkdir -p "$root"/{bin,proc,sys,dev,tmp,etc,rk/modules}
cp /bin/busybox "$root/bin/"
for applet in $(/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done

# copy_prog SOURCE NAME: the program into /bin with the libraries it loads.
copy_prog() {
    local lib
    rm -f "$root/bin/$2"
    cp "$1" "$root/bin/$2"
    for lib in $(ldd "$1" 2> /dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
        mkdir -p "$root$(dirname "$lib")"
        cp -L "$lib" "$root$lib"
    done
}
copy_prog "$(command -v evtest)" evtest
copy_prog "$morvex" morvex
copy_prog "$gplev" gplev
copy_prog "$rkreap" rkreap

# Modules, dependencies first, decompressed for busybox insmod.
declare -A loaded=()
add_module() {
    local name=$1 file dep
    [ -n "${loaded[$name]:-}" ] && return 0
    loaded[$name]=1
    # Module names write - and _ alike.
    file=$(find "$moddir" \( -name "$name.ko*" -o -name "${name//_/-}.ko*" -o -name "${name//-/_}.ko*" \) | head -n 1)
    if [ -z "$file" ]; then
        grep -Eq "/(${name//-/_}|${name//_/-})\.ko\$" "$moddir/modules.builtin" 2> /dev/null && return 0
        echo "realkernel: FAIL: kernel $kver has no module $name"
        exit 1
    fi
    for dep in $(modinfo -F depends "$file" | tr ',' ' '); do
        add_module "$dep"
    done
    case $file in
        *.ko) cp "$file" "$root/rk/modules/$name.ko" ;;
        *.ko.xz) xz -dc "$file" > "$root/rk/modules/$name.ko" ;;
        *.ko.gz) gzip -dc "$file" > "$root/rk/modules/$name.ko" ;;
        *.ko.zst) command -v zstd > /dev/null || skip "module $file needs zstd"
                  zstd -qdc "$file" > "$root/rk/modules/$name.ko" ;;
        *) skip "unknown module file $file" ;;
    esac
    echo "$name.ko" >> "$root/rk/modules/order"
}
touch "$root/rk/modules/order"
add_module evdev
add_module uinput

cp "$here/morvex.conf" "$root/etc/morvex.conf"
mkdir -p "$root/rk/gp"
cp "$here/gp.conf" "$root/rk/gp/.morvex.conf"
cp "$here/guest-lib.sh" "$root/rk/guest-lib.sh"
cp "$here/../support/guest-common.sh" "$root/rk/guest-common.sh"
cp "$here/guest-init.sh" "$root/init"
chmod 755 "$root/init"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) > "$work/initramfs.cpio"

# --- boots -------------------------------------------------------------------
# 1 GiB of RAM: the reserved page at 0x20200000 must lie inside guest RAM,
# or writes to it are lost (QEMU has nothing behind that address otherwise).
boot() {
    local scenario=$1 started=$SECONDS
    # shellcheck disable=SC2086
    timeout 300 qemu-system-x86_64 -accel tcg $clock -m 1024 -smp 1 -nographic -no-reboot -net none \
        -kernel "$kernel" -initrd "$work/initramfs.cpio" \
        -append "console=ttyS0 memmap=4K\$0x20200000 panic=-1 rdinit=/init quiet rk.scenario=$scenario" \
        < /dev/null > "$work/console-$scenario.raw" 2>&1 || true
    tr -d '\r' < "$work/console-$scenario.raw" > "$work/console-$scenario.log"
    echo "realkernel: boot '$scenario' took $((SECONDS - started)) s"
}
scenarios=${RK_SCENARIOS:-fg dm}
for s in $scenarios; do
    if [ "$parallel" -eq 1 ]; then
        boot "$s" &
    else
        boot "$s"
    fi
done
wait

# --- results -----------------------------------------------------------------
failed=0
fail() { echo "realkernel: FAIL: $*"; failed=1; }

# Split the console's marked lines into out-SCENARIO/NAME files.
extract() {
    local scenario=$1 dir=$work/out-$1
    mkdir -p "$dir"
    awk -v dir="$dir" '
        /^@@RK-FILE / { file = dir "/" substr($0, 11); printf "" > file; next }
        /^@@RK\|/ && file != "" { print substr($0, 6) >> file }' "$work/console-$scenario.log"
    if ! grep -q "^@@RK-DONE $scenario\$" "$work/console-$scenario.log"; then
        fail "scenario $scenario did not finish; console without results:"
        grep -v '^@@RK|' "$work/console-$scenario.log" | uniq | tail -n 30
        [ -n "$(ls "$dir")" ] || return 1
        echo "realkernel: comparing what scenario $scenario recorded"
    fi
}

# compare WHAT ACTUAL EXPECTED: a diff is a failure.
compare() {
    if [ ! -f "$2" ]; then
        fail "$1: nothing recorded ($2)"
    elif ! diff -u --label "expected $1" --label "actual $1" "$3" "$2"; then
        fail "$1 differs from $3"
    fi
}

normalize_header() { awk -f "$here/evtest-header.awk" "$1"; }
normalize_events() { awk -f "$here/events.awk" "$1" "$2" 2> "$3"; }

exp=$here/expected
# check_timeline DIR RUN READER EVENTS HEADER: what evtest read from one
# device (READER: RUN for the keyboard, RUN-gamepad) during RUN's timeline.
check_timeline() {
    local dir=$1 steps=$1/$2.steps name=$3 expected=$4 header=$5
    if [ ! -f "$dir/$name.evtest" ]; then
        fail "$name: no reader of this device ($dir/$name.evtest)"
        return 0
    fi
    normalize_header "$dir/$name.evtest" > "$dir/$name.header"
    compare "$name: device as evtest lists it" "$dir/$name.header" "$exp/$header"
    normalize_events "$steps" "$dir/$name.evtest" "$dir/$name.timing" > "$dir/$name.events"
    # Only holds that had repeats to time.
    grep -v ':$' "$dir/$name.timing" | sed "s/^/realkernel: $name: repeat delays /" || true
    compare "$name: events read by evtest" "$dir/$name.events" "$exp/$expected"
}
# check_both DIR RUN EVENTS: the keyboard and the gamepad of the main
# configuration (BTN_A is its one gamepad button).
check_both() {
    check_timeline "$1" "$2" "$2" "$3.events" evtest-header
    check_timeline "$1" "$2" "$2-gamepad" "$3-gamepad.events" evtest-header-gamepad
}
no_notes() {
    if [ -s "$1" ]; then
        fail "scenario problems:"
        cat "$1"
    fi
}

if [[ " $scenarios " == *" fg "* ]] && extract fg; then
    d=$work/out-fg
    for run in fg fgr; do
        compare "$run: standard output" "$d/$run.stdout" "$exp/fg.stdout"
        compare "$run: standard error" "$d/$run.stderr" "$exp/fg.stderr"
        compare "$run: exit after ^C" "$d/$run.exits" "$exp/fg.exits"
        no_notes "$d/$run.notes"
    done
    compare "fg: /proc/bus/input/devices" "$d/fg.devices" "$exp/devices"
    check_both "$d" fg main
    check_both "$d" fgr repeat
    compare "fgp: standard output" "$d/fgp.stdout" "$exp/fgp.stdout"
    compare "fgp: standard error" "$d/fgp.stderr" "$exp/fgp.stderr"
    compare "fgp: exit after ^C" "$d/fgp.exits" "$exp/fg.exits"
    no_notes "$d/fgp.notes"
    compare "fgp: /proc/bus/input/devices" "$d/fgp.devices" "$exp/devices-gp"
    check_timeline "$d" fgp fgp gp.events evtest-header-gp
    check_timeline "$d" fgp fgp-gamepad gp-gamepad.events evtest-header-gp-gamepad
fi

if [[ " $scenarios " == *" dm "* ]] && extract dm; then
    d=$work/out-dm
    for run in dm-start dm-second dm-r; do
        compare "$run: standard output" "$d/$run.stdout" /dev/null
        compare "$run: standard error" "$d/$run.stderr" "$exp/dm-start.stderr"
    done
    compare "dm-kill: standard output" "$d/dm-kill.stdout" "$exp/dm-kill.stdout"
    compare "dm-kill: standard error" "$d/dm-kill.stderr" /dev/null
    compare "dm: observations" "$d/dm.notes" "$exp/dm.notes"
    compare "dm: system log" "$d/dm.syslog" "$exp/dm.syslog"
    compare "dm: exit statuses" "$d/dm.exits" "$exp/dm.exits"
    compare "dm: /proc/bus/input/devices" "$d/dm.devices" "$exp/devices"
    check_both "$d" dm main
    check_both "$d" dmr repeat
fi

if [ "$failed" -ne 0 ]; then
    echo "realkernel: FAILED (consoles and observations in $work)"
    exit 1
fi
echo "realkernel: passed"
