#!/bin/bash
# SPDX-License-Identifier: MIT
# Inside the booted Debian on the emulated Pi (3 or 2), as root on the serial
# console: the package's life as a user lives it. Boot 1 installs the
# package and reboots; boot 2 finds the service started at boot and takes
# it through the buttons, the clients, stop and start, -k, a broken key
# map, removal and purge. Every check prints @@BP-PASS or @@BP-FAIL with
# what it checked; @@BP-SHOW lines carry what it looked at. The host
# presses the buttons: "@@BP-ASK N WHAT" asks for it, and the host types
# "ok N" on the console once done.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH SYSTEMD_PAGER= SYSTEMD_COLORS=0 LC_ALL=C
here=/root/bootpi
cd "$here" || exit 1
stty -echo 2> /dev/null
# The sample key map's buttons: GPIO pins, the expanders' interrupt lines;
# the gamepad's buttons added for the clients' checks; the normal user.
GPIO_PINS="4 17 22 27" XIO_LINES="23 24" PAD_BUTTONS="BTN_A:5 BTN_B:6" USER=pi

failed=0
pass() { echo "@@BP-PASS $*"; }
fail() { echo "@@BP-FAIL $*"; failed=1; }
show() { sed 's/^/@@BP-SHOW /' "$@"; }
# logged FILE COMMAND...: its output into FILE, shown when it fails.
logged() {
    local f=$1
    shift
    "$@" > "$f" 2>&1 && return 0
    show "$f"
    return 1
}
check() {
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; return 1; fi
}
# same NAME EXPECTED-TEXT FILE: the file holds exactly that text; shown either way.
same() {
    if diff -u --label expected --label actual <(printf '%s' "$2") "$3" > same.diff; then
        pass "$1"
        show "$3"
    else
        fail "$1"
        show same.diff
        return 1
    fi
}
asked=0
ask() {
    asked=$((asked + 1))
    echo "@@BP-ASK $asked $*"
    local reply
    while read -r -t 120 reply; do
        [ "$reply" = "ok $asked" ] && return 0
        [ "$reply" = "fail $asked" ] && { fail "host could not do: $*"; return 1; }
    done
    fail "no answer from the host to: $*"
    return 1
}
. ./unit-guest.sh
main_pid() { systemctl show -p MainPID --value morvex.service; }
has_device() { grep -qx "N: Name=\"$1\"" /proc/bus/input/devices; }
no_device() { ! has_device "$1"; }
no_lock_file() { [ ! -e /tmp/morvex.pid ]; }
morvex_processes() {
    local p
    for p in /proc/[0-9]*; do [ "$(cat "$p/comm" 2> /dev/null)" = morvex ] && echo "${p#/proc/}"; done
    return 0
}
# What a package may leave: nothing beyond dpkg's books, logs, caches and
# what the boots themselves write.
snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
        -o -path /root/bootpi -o -path /var/log -o -path /var/cache -o -path /var/lib/systemd \
        -o -path /var/tmp -o -path /var/lib/dpkg/triggers -o -path /var/lib/dpkg/updates \) -prune \
        -o -print | grep -v -E '^/var/lib/dpkg/(status|available|diversions|statoverride|lock)' | sort
}
accounts() { getent passwd morvex; getent group morvex gpio i2c input; }
diagnose() {
    {
        systemctl status --no-pager morvex.service
        ls -l /dev/uinput /dev/gpiochip0 /dev/i2c-1 /tmp/morvex.pid
        id morvex
        journalctl -q -b --no-pager | grep -i -e morvex -e uinput -e i2c | tail -n 40
    } 2>&1 | show
}
system_ready() {
    local s
    s=$(systemctl is-system-running --wait 2> /dev/null)
    echo "system after boot: $s"
    [ "$s" = running ] || systemctl --failed --no-pager --plain --no-legend
}

phase=$(cat phase 2> /dev/null || echo 1)
echo "@@BP-BEGIN boot $phase"

if [ "$phase" = 1 ]; then
    system_ready | show
    snapshot > before.files
    accounts > before.accounts
    check "dpkg -i the package" logged dpkg-i.log dpkg -i morvex.deb
    check "after install: the unit enabled" [ "$(systemctl is-enabled morvex.service)" = enabled ]
    check "after install: the user morvex in gpio, i2c and input" \
        bash -c 'for g in gpio i2c input; do id -nG morvex | tr " " "\n" | grep -qx $g || exit 1; done'
    cp /etc/morvex.conf sample.conf
    echo 2 > phase
    sync
    echo "@@BP-REBOOT"
    systemctl reboot
    sleep 60
    exit 0
fi

# --- boot 2: started at boot, by systemd, as the user morvex ----------------
system_ready | show
check "boot: morvex.service active" wait_for 30 state_is active || diagnose
main=$(main_pid)
uid=$(awk '$1 == "Uid:" { print $2 }' "/proc/$main/status" 2> /dev/null)
echo "main process $main runs as uid ${uid:-?} ($(id -un "${uid:-0}" 2> /dev/null))" > user.txt
show user.txt
check "boot: the service runs as the user morvex, not root" [ -n "$uid" ] && [ "$uid" = "$(id -u morvex)" ]
check "boot: the lock file names the main process" [ "$(head -n 1 /tmp/morvex.pid 2> /dev/null)" = "$main" ]
check "boot: the keyboard uinput-sample exists" wait_for 10 has_device uinput-sample
# The sample's lines, requested through the character device with both edges.
want_lines=''
for p in $GPIO_PINS $XIO_LINES; do
    want_lines+="$p morvex input bias-pull-up edge-rising edge-falling"$'\n'
done
./lineinfo -e /dev/gpiochip0 $GPIO_PINS $XIO_LINES > lines.txt 2>&1
same "boot: the sample's GPIO lines held by morvex, with edges" "$want_lines" lines.txt
ls -l "/proc/$main/fd" 2> /dev/null | grep -c 'anon_inode:gpio-line' > line-fds.txt
check "boot: the main process holds line requests of the character device" [ "$(cat line-fds.txt)" -ge 1 ]
# The unit's lines: systemd's, and morvex's start-up on standard error
# (the log's copy, before it detaches) and in the log. The two reach the
# journal by different ways, so their order is not compared, and the
# detaching parent's log line may not be tied to the unit (it is checked
# by its name below).
journalctl -q -b -o cat -u morvex.service > journal-unit.txt
show journal-unit.txt
grep -vx 'Daemon starting' journal-unit.txt | sort > journal-unit.sorted
same "boot: the unit's journal, nothing else" "$(printf '%s\n' "Daemon running." "morvex: Daemon starting" \
    "Started morvex.service - Push-buttons as keys of a virtual keyboard." \
    "Starting morvex.service - Push-buttons as keys of a virtual keyboard..." | sort)
" journal-unit.sorted
check "boot: systemd's start first, its started last" \
    [ "$(head -n 1 journal-unit.txt)|$(tail -n 1 journal-unit.txt)" = "Starting morvex.service - Push-buttons as keys of a virtual keyboard...|Started morvex.service - Push-buttons as keys of a virtual keyboard." ]
journalctl -q -b -o cat -t morvex > journal-morvex.txt
same "boot: morvex's own journal lines" "Daemon starting
Daemon running.
" journal-morvex.txt

# --- buttons pressed on the board type the sample's keys ----------------------
# The expanders' input ports read released first (the register files start
# at zero, which reads as every pin pressed): one change of each line.
i2cset -y 1 0x20 0x09 0xff && i2cset -y 1 0x20 0x19 0xff || fail "i2cset: the ports released"
ask "tap $XIO_LINES"
sleep 1
expected_keys="KEY_UP down
KEY_UP up
KEY_DOWN down
KEY_DOWN up
KEY_LEFT down
KEY_LEFT up
KEY_RIGHT down
KEY_RIGHT up
KEY_ENTER down
KEY_ENTER up
KEY_SPACE down
KEY_SPACE up
KEY_ESC down
KEY_ESC up
"
./keyread uinput-sample "$(printf '%s' "$expected_keys" | wc -l)" 60 > keys.txt 2> keyread.err &
reader=$!
wait_for 10 grep -q '^ready' keyread.err
for p in 4 17 27 22; do ask "tap $p"; done
# An expander pin: its port's bit, then the change on the chip's line.
xio_tap() {
    i2cset -y 1 0x20 "$1" "$2" && ask "tap $3" && i2cset -y 1 0x20 "$1" 0xff && ask "tap $3"
}
xio_tap 0x09 0xfe 23
xio_tap 0x09 0xfd 23
xio_tap 0x19 0x7f 24
wait "$reader"
echo "keyread status $?" >> keyread.err
same "buttons: the sample's keys through evdev" "$expected_keys" keys.txt || show keyread.err

# --- the check, as a user --------------------------------------------------------
# By name, as the README says: the package's link in /usr/bin puts it on a
# normal user's PATH, which has no /usr/sbin on Debian.
check "morvex on $USER's PATH" su - "$USER" -c 'command -v morvex > /dev/null'
su - "$USER" -c 'morvex -t' > check.out 2>&1
echo "status $?" >> check.out
show check.out
check "morvex -t as $USER: status 0" grep -qx 'status 0' check.out
check "morvex -t as $USER: no complaints" grep -qx 'No complaints.' check.out

# --- the clients of users' programs: udev, libinput, SDL2 --------------------------
{ cat sample.conf; for b in $PAD_BUTTONS; do echo "${b%:*} ${b#*:}"; done; } > /etc/morvex.conf
systemctl restart morvex.service
check "gamepad: the service restarted with buttons of a gamepad" wait_for 20 state_is active
check "gamepad: uinput-sample gamepad exists" wait_for 10 has_device "uinput-sample gamepad"
check "udev: the keyboard has ID_INPUT_KEYBOARD" wait_for 10 udev_class uinput-sample ID_INPUT_KEYBOARD
check "udev: the gamepad has ID_INPUT_JOYSTICK" wait_for 10 udev_class "uinput-sample gamepad" ID_INPUT_JOYSTICK
check "udev: the gamepad is no keyboard" not udev_class "uinput-sample gamepad" ID_INPUT_KEYBOARD
libinput list-devices > libinput.txt 2>&1
awk '/^Device:/ { on = ($0 ~ /: *uinput-sample$/) } on' libinput.txt > libinput-keyboard.txt
show libinput-keyboard.txt
check "libinput list-devices: uinput-sample listed" [ -s libinput-keyboard.txt ] || show libinput.txt
check "libinput list-devices: uinput-sample has the keyboard capability" \
    grep -qE '^Capabilities: +keyboard' libinput-keyboard.txt
# SDL2 as a game sees the pad, and one button pressed and released on it
# (where the host had a compiler for the guest's SDL2).
if [ -x ./sdlpad ]; then
    ./sdlpad "uinput-sample gamepad" 2 30 > sdl.txt 2> sdl.err &
    sdl=$!
    wait_for 20 grep -q '^ready' sdl.err
    first=${PAD_BUTTONS%% *}
    ask "tap ${first#*:}"
    wait "$sdl"
    echo "sdlpad status $?" >> sdl.err
    show sdl.txt sdl.err
    check "SDL2: the gamepad is a joystick" grep -q "^joystick uinput-sample gamepad: $(echo $PAD_BUTTONS | wc -w) buttons" sdl.txt
    echo "@@BP-NOTE SDL2 $(grep '^game controller' sdl.txt)"
    check "SDL2: a button pressed and released on the gamepad" \
        [ "$(grep '^button' sdl.txt | tr '\n' ' ')" = "button 0 down button 0 up " ]
else
    echo "@@BP-NOTE SDL2: no program built for this guest"
fi
cp sample.conf /etc/morvex.conf
systemctl restart morvex.service
wait_for 20 state_is active

# --- stop and start, -k ------------------------------------------------------------
check "systemctl stop" systemctl stop morvex.service
check "stop: inactive" state_is inactive
check "stop: Exiting. in the journal" journal_has "Exiting."
check "stop: lock file removed" no_lock_file
check "stop: keyboard gone" wait_for 5 no_device uinput-sample
check "systemctl start" systemctl start morvex.service
check "start: active" wait_for 20 state_is active
check "start: keyboard back" wait_for 10 has_device uinput-sample
main=$(main_pid)
sudo morvex -k > kill.out 2> kill.err
check "sudo morvex -k: terminating the main process" [ "$(cat kill.out)" = "terminating $main" ] || show kill.out kill.err
check "sudo morvex -k: nothing on standard error" [ ! -s kill.err ] || show kill.err
check "sudo morvex -k: the service ends" wait_for 10 not_running
check "sudo morvex -k: ended cleanly" [ "$(systemctl show -p Result --value morvex.service)" = success ]
check "sudo morvex -k: lock file removed" no_lock_file

# --- a broken key map ---------------------------------------------------------------
# The daemon discards the configuration's messages once detached: the check
# names the mistake, and the service's state and journal are shown.
printf 'KEY_UP 4\nKEY_NOSUCH 17\n' > /etc/morvex.conf
su - "$USER" -c 'morvex -t' > broken-check.out 2>&1
echo "status $?" >> broken-check.out
show broken-check.out
named() { grep -q '^Line 2\..*KEY_NOSUCH 17' broken-check.out && grep -qx 'status 1' broken-check.out; }
check "broken key map: morvex -t names the line and exits 1" named
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl restart morvex.service > start.out 2>&1
sleep 3
echo "service with the broken key map: $(systemctl show -p ActiveState,Result --value morvex.service | tr '\n' ' ')" > broken.txt
show broken.txt
journalctl -q -o cat -u morvex.service --since "$since" | show
if journalctl -q -o cat -u morvex.service --since "$since" | grep -q 'KEY_NOSUCH'; then
    echo "@@BP-NOTE broken key map: the loader's message is in the journal"
else
    echo "@@BP-NOTE broken key map: the loader's message is not in the journal"
fi
cp sample.conf /etc/morvex.conf
systemctl reset-failed morvex.service 2> /dev/null
systemctl restart morvex.service
check "mended key map: active again" wait_for 20 state_is active

# --- removal and purge -------------------------------------------------------------
check "dpkg -r morvex" logged dpkg-r.log dpkg -r morvex
check "dpkg -r: service stopped" not_running
check "dpkg -r: no morvex process" [ -z "$(morvex_processes)" ]
check "dpkg -r: service disabled" [ ! -e /etc/systemd/system/multi-user.target.wants/morvex.service ]
check "dpkg -r: the sample key map left" cmp -s /etc/morvex.conf sample.conf
check "dpkg --purge morvex" logged dpkg-purge.log dpkg --purge morvex
snapshot > after.files
accounts > after.accounts
diff before.files after.files > files.diff
check "purge: the file system as before install" [ ! -s files.diff ] || show files.diff
check "purge: users and groups as before install" cmp -s before.accounts after.accounts ||
    diff before.accounts after.accounts | show
check "purge: no udev rule of the package" [ ! -e /lib/udev/rules.d/60-morvex.rules ]
check "purge: no key map" [ ! -e /etc/morvex.conf ]
[ "$failed" = 0 ] || diagnose
echo "@@BP-DONE"
systemctl poweroff
sleep 60
