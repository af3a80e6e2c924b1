#!/bin/sh
# SPDX-License-Identifier: MIT
# Inside a Debian guest (11 or 12), as root: the package's life from dpkg -i
# to dpkg --purge. Every check prints @@SD-PASS or @@SD-FAIL with its name.
# The second boot runs the steps listed at the end, one function each.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH SYSTEMD_PAGER= SYSTEMD_COLORS=0 MANWIDTH=80
cd /data

failed=0
pass() { echo "@@SD-PASS $*"; }
fail() { echo "@@SD-FAIL $*"; failed=1; }
note() { echo "@@SD-NOTE $*"; }
check() { name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; return 1; fi; }
. ./unit-guest.sh
kernel_has() { journalctl -q -b -k -o cat | grep -q -- "$1"; }
has_keyboard() { grep -q '^N: Name="uinput-sample"$' /proc/bus/input/devices; }
no_keyboard() { ! has_keyboard; }
no_lock_file() { [ ! -e /tmp/morvex.pid ]; }
lock_is_main() { [ "$(head -n 1 /tmp/morvex.pid 2> /dev/null)" = "$(systemctl show -p MainPID --value morvex.service)" ]; }
empty() { [ ! -s "$1" ]; }
show() { sed 's/^/@@SD-LOG /' "$1"; }
# logged FILE COMMAND...: its output in FILE, and on the console if it fails.
logged() { f=$1; shift; "$@" > "$f" 2>&1 && return 0; sed 's/^/@@SD-LOG /' "$f"; return 1; }
# What the journal and the devices show, for a failed run.
diagnose() {
    {
        systemctl status --no-pager morvex.service
        ls -l /dev/uinput /tmp/morvex.pid
        udevadm info /dev/uinput
        systemctl list-units --no-pager --all "dev-uinput*"
        grep -e uinput -e i2c /proc/modules
        journalctl -q -b --no-pager | grep -i -e morvex -e uinput | grep -v '@@SD' | tail -n 60
    } 2>&1 | sed 's/^/@@SD-LOG /'
}
in_groups() { for g in gpio i2c input; do id -nG morvex | tr ' ' '\n' | grep -qx "$g" || return 1; done; }
# What the package may leave: nothing, apart from dpkg's own books, logs
# and caches.
snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
        -o -path /data -o -path /var/log -o -path /var/cache -o -path /var/lib/systemd \
        -o -path /var/tmp -o -path /var/lib/dpkg/triggers -o -path /var/lib/dpkg/updates \) -prune \
        -o -print | grep -v -E '^/var/lib/dpkg/(status|available|diversions|statoverride|lock)' | sort
}
accounts() { getent passwd morvex; getent group morvex gpio i2c; }

# Two boots: the first installs the package and adds the root drop-in, the
# second finds the service started at boot and takes it through to purge.
phase=$(cat phase 2> /dev/null || echo 1)
echo "@@SD-BEGIN boot $phase"
note "systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p'), Debian $(cat /etc/debian_version)"
# All buttons released: the reserved page starts zeroed, and low is pressed.
./gplev set 0:ffffffff > /dev/null || fail "gplev: writing the GPIO page"

if [ "$phase" = 1 ]; then
    snapshot > before.files
    accounts > before.accounts

    # --- install: the service starts as the user morvex ----------------------
    check "dpkg -i" logged dpkg-i.log dpkg -i morvex.deb
    check "user morvex in gpio, i2c, input" in_groups
    uinput_for_input() { [ "$(stat -c %G:%a /dev/uinput 2> /dev/null)" = input:660 ]; }
    check "/dev/uinput for the input group" wait_for 10 uinput_for_input || diagnose
    check "unit enabled" [ "$(systemctl is-enabled morvex.service)" = enabled ]
    check "user mode: Daemon running. in the journal" wait_for 30 journal_has "Daemon running." || diagnose
    check "user mode: keyboard created as morvex" wait_for 10 kernel_has "input: uinput-sample as "
    # No GPIO device for an unprivileged reader here: morvex ends at pin set-up
    # without saying it is ready, and systemd shows the start as failed.
    wait_for 20 not_running
    note "user mode ended as: $(systemctl show -p ActiveState,Result,ExecMainStatus --value morvex.service | tr '\n' ' ')"
    check "user mode: the failed start shows as failed" state_is failed
    check "user mode: no READY, so result protocol" \
        [ "$(systemctl show -p Result --value morvex.service)" = protocol ]
    note "user mode: $(systemd-analyze security morvex.service 2> /dev/null | tail -n 1)"

    # --- root drop-in for /dev/mem, in force from the next boot ---------------
    mkdir -p /etc/systemd/system/morvex.service.d
    cp /usr/share/doc/morvex/morvex-root.conf /etc/systemd/system/morvex.service.d/root.conf
    systemctl daemon-reload
    # The daemon that gave up after detaching removed its lock file, or the
    # next start could not take it.
    check "user mode: no lock file left" no_lock_file
    [ "$failed" -eq 0 ] || diagnose
    echo 2 > phase
    echo "@@SD-REBOOT"
    exit 0
fi

# --- second boot: started at boot as root, /dev/mem ---------------------------
step_boot() {
    check "boot: service started" wait_for 30 state_is active
    check "boot: uinput-sample in /proc/bus/input/devices" wait_for 10 has_keyboard
    check "boot: lock file holds the main process id" lock_is_main
    check "boot: still running after 5 s" sh -c 'sleep 5; [ "$(systemctl is-active morvex.service)" = active ]'
    note "boot: $(systemd-analyze security morvex.service 2> /dev/null | tail -n 1)"
    journalctl -q -b -t morvex -o cat > journal.txt
    check "journal: Daemon starting" grep -qx "Daemon starting" journal.txt
    check "journal: Daemon running." grep -qx "Daemon running." journal.txt
}

step_stop() {
    check "systemctl stop" systemctl stop morvex.service
    check "stop: inactive" state_is inactive
    check "stop: Exiting. in the journal" journal_has "Exiting."
    check "stop: lock file removed" no_lock_file
    check "stop: keyboard gone" wait_for 5 no_keyboard
}

step_kill() {
    local main
    check "start again" systemctl start morvex.service
    check "start: active once ready" state_is active
    wait_for 10 has_keyboard
    main=$(systemctl show -p MainPID --value morvex.service)
    morvex -k > kill.out 2> kill.err
    check "morvex -k: terminating the main process" [ "$(cat kill.out)" = "terminating $main" ]
    check "morvex -k: nothing on standard error" empty kill.err
    check "morvex -k: service ends" wait_for 10 not_running
    check "morvex -k: ended cleanly" [ "$(systemctl show -p Result --value morvex.service)" = success ]
    check "morvex -k: lock file removed" no_lock_file
}

# --- a key map with gamepad buttons: two devices, each as udev classes it -----
# udev_props NAME: the ID_INPUT properties of the input device NAME, on one line.
udev_props() {
    local e
    for e in /sys/class/input/event*; do
        [ "$(cat "$e/device/name" 2> /dev/null)" = "$1" ] || continue
        udevadm info -q property -n "/dev/input/${e##*/}" | grep '^ID_INPUT' | tr '\n' ' '
    done
}
has_gamepad() { grep -q '^N: Name="uinput-sample gamepad"$' /proc/bus/input/devices; }
step_gamepad() {
    # A start button alone: what udev makes of it is noted, not checked.
    printf 'KEY_A 17\nBTN_START 22\n' > /etc/morvex.conf
    systemctl start morvex.service
    wait_for 10 has_gamepad
    sleep 2
    note "gamepad of BTN_START alone: $(udev_props "uinput-sample gamepad")"
    systemctl stop morvex.service
    printf 'KEY_A 17\nBTN_A 22\nBTN_START 23\nBTN_DPAD_UP 24\nBTN_RIGHT 27\n' > /etc/morvex.conf
    systemctl start morvex.service
    check "gamepad: both devices created" wait_for 10 has_gamepad
    check "udev: the keyboard is a keyboard" wait_for 10 udev_class uinput-sample ID_INPUT_KEYBOARD
    check "udev: the gamepad is a joystick" wait_for 10 udev_class "uinput-sample gamepad" ID_INPUT_JOYSTICK ||
        note "gamepad: $(udev_props "uinput-sample gamepad")"
    check "udev: the gamepad is no keyboard" not udev_class "uinput-sample gamepad" ID_INPUT_KEYBOARD
    systemctl stop morvex.service
}

# --- the shutdown button: a long press typing KEY_POWER, seen by logind ------------
. ./powerkey.sh

# --- the unit and the man pages ------------------------------------------------
step_unit() {
    local page
    systemd-analyze verify /usr/lib/systemd/system/morvex.service > verify.out 2>&1
    check "systemd-analyze verify (with the root drop-in)" empty verify.out || show verify.out
    rm -rf /etc/systemd/system/morvex.service.d
    systemctl daemon-reload
    systemd-analyze verify /usr/lib/systemd/system/morvex.service > verify.out 2>&1
    check "systemd-analyze verify" empty verify.out || show verify.out
    for page in 8:morvex 5:morvex.conf; do
        man --warnings "${page%%:*}" "${page#*:}" > man.out 2> man.err
        check "man ${page#*:}(${page%%:*}) renders" [ -s man.out ]
        check "man ${page#*:}(${page%%:*}) without warnings" empty man.err || show man.err
    done
}

# --- purge: nothing left ----------------------------------------------------------
step_purge() {
    check "dpkg --purge" logged dpkg-purge.log dpkg --purge morvex
    snapshot > after.files
    accounts > after.accounts
    diff before.files after.files > files.diff
    check "purge: no file left or taken" empty files.diff || show files.diff
    check "purge: user and groups as before" cmp -s before.accounts after.accounts
    check "purge: no lock file" no_lock_file
    check "purge: unit gone" sh -c '! systemctl cat morvex.service > /dev/null 2>&1'
}

# In this order: each step leaves the service stopped, the last one purges.
for step in boot stop kill gamepad powerkey unit purge; do
    "step_$step"
done
[ "$failed" -eq 0 ] || diagnose
echo "@@SD-DONE"
