# SPDX-License-Identifier: MIT
# Shell helpers shared by the guests booted with systemd (tests/systemd,
# tests/bootpi): sourced by their guest.sh, which copies it beside itself.

# wait_for SECONDS COMMAND...: every 0.2 s until it succeeds; 1 on timeout.
wait_for() {
    local n=$(($1 * 5))
    shift
    while [ "$n" -gt 0 ]; do
        "$@" && return 0
        sleep 0.2
        n=$((n - 1))
    done
    return 1
}
state_is() { [ "$(systemctl is-active morvex.service)" = "$1" ]; }
not_running() { ! state_is active && ! state_is activating && ! state_is deactivating; }
not() { ! "$@"; }
# By the name morvex logs under: the journal may not tie a line of the
# short-lived detaching parent ("Daemon starting") to the unit.
journal_has() { journalctl -q -b -t morvex -o cat | grep -qx -- "$1"; }

# udev_class NAME PROPERTY: the event node of the input device NAME has PROPERTY=1.
udev_class() {
    local e
    for e in /sys/class/input/event*; do
        [ "$(cat "$e/device/name" 2> /dev/null)" = "$1" ] || continue
        udevadm info -q property -n "/dev/input/${e##*/}" | grep -qx "$2=1" && return 0
    done
    return 1
}
