#!/bin/sh
# SPDX-License-Identifier: MIT
# The shutdown button, a step of guest.sh's second boot (the root drop-in
# in force, the service stopped): a long press on GPIO 4 types
# KEY_POWER on "uinput-sample power", and systemd-logind, told to ignore
# the power key for the test, logs that it saw it, once for a button held
# on after its time (that device has no key repeat); a tap of the same
# button is no power key, and the machine stays up.
logind_says() { journalctl -q -b -u systemd-logind -o cat | grep -q -- "$1"; }
power_key_seen() { logind_says "^Power key pressed"; }
power_key_count() { journalctl -q -b -u systemd-logind -o cat | grep -c "^Power key pressed"; }

step_powerkey() {
    local made_dir=0
    [ -d /etc/systemd/logind.conf.d ] || { mkdir -p /etc/systemd/logind.conf.d; made_dir=1; }
    printf '[Login]\nHandlePowerKey=ignore\n' > /etc/systemd/logind.conf.d/morvex-test.conf
    systemctl restart systemd-logind.service
    check "power key: logind running" wait_for 20 sh -c '[ "$(systemctl is-active systemd-logind.service)" = active ]'
    printf 'KEY_A 4\nLONG KEY_POWER 4 1000\n' > /etc/morvex.conf
    systemctl start morvex.service
    check "power key: keyboard created" wait_for 10 has_keyboard
    check "power key: logind watches uinput-sample power" wait_for 20 logind_says "Watching system buttons on .* (uinput-sample power)" ||
        journalctl -q -b -u systemd-logind -o cat | sed 's/^/@@SD-LOG /'
    # GPIO 4 low for 300 ms, then for 1.8 s: a tap, then the long press.
    ./gplev set 0:ffffffef 300:ffffffff > /dev/null
    sleep 1
    check "power key: a tap is no power key" not power_key_seen
    ./gplev set 0:ffffffef 1800:ffffffff > /dev/null
    check "power key: logind: Power key pressed" wait_for 10 power_key_seen ||
        journalctl -q -b -u systemd-logind -o cat | sed 's/^/@@SD-LOG /'
    sleep 1
    check "power key: one press for a button held 0.8 s past its time" [ "$(power_key_count)" = 1 ] ||
        note "power key: $(journalctl -q -b -u systemd-logind -o cat | grep '^Power key' | tr '\n' ' ')"
    check "power key: ignored, the service still runs" state_is active
    systemctl stop morvex.service
    rm -f /etc/systemd/logind.conf.d/morvex-test.conf
    [ "$made_dir" = 0 ] || rmdir /etc/systemd/logind.conf.d
    systemctl restart systemd-logind.service
}
