# SPDX-License-Identifier: MIT
# Scenarios of the real-kernel test, run inside the test VM (busybox sh).
# Each scenario leaves its observations in /out/NAME.*; /init prints them on
# the console for the host to compare. Process ids are replaced by names
# here, where they are known.

# Buttons (GPLEV0 words, active low): A=GPIO4 ffffffef, Z=5 ffffffdf,
# unconfigured 10 fffffbff, 17 (KEY_1 KEY_2 KEY_3) fffdffff, B+C=22+23
# ff3fffff, BTN_A=24 feffffff (on the gamepad), SPACE=25 fdffffff,
# BTN_LEFT=27 f7ffffff.
# Presses other than the long hold stay below the kernel's 250 ms repeat delay.
TIMELINE_MAIN="0:ffffffff:idle
 200:ffffffef:A-down 350:ffffffff:A-up
 550:fffdffff:P17-down 700:ffffffff:P17-up
 900:ff3fffff:BC-down 1050:ffffffff:BC-up
 1250:ffffffdf:Z-glitch 1252:ffffffff:Z-glitch-end
 1450:fffffbff:unconfigured-down 1600:ffffffff:unconfigured-up
 1800:ffffffef:A-bounce 1802:ffffffff:A-bounce-2 1804:ffffffef:A-bounce-3
 1806:ffffffff:A-bounce-4 1808:ffffffef:A-bounce-held 1950:ffffffff:A-bounce-up
 2150:feffffff:BTN_A-down 2300:ffffffff:BTN_A-up
 2500:f7ffffff:BTN_LEFT-down 2650:ffffffff:BTN_LEFT-up
 2850:fdffffff:SPACE-hold 3850:ffffffff:SPACE-up
 4100:ffffffff:end"

# With the gamepad configuration (gp.conf): BTN_START=6 ffffffbf (held past
# the kernel's repeat delay: the gamepad has no repeat), BTN_RIGHT=7
# ffffff7f, both at once ffffff3f, KEY_A=4 ffffffef, 8 (BTN_SELECT
# KEY_ENTER) fffffeff.
TIMELINE_GAMEPAD="0:ffffffff:idle
 200:ffffffbf:START-hold 800:ffffffff:START-up
 1000:ffffff7f:RIGHT-down 1150:ffffffff:RIGHT-up
 1350:ffffffef:A-down 1500:ffffffff:A-up
 1700:ffffff3f:START+RIGHT-down 1850:ffffffff:START+RIGHT-up
 2050:fffffeff:P8-down 2200:ffffffff:P8-up
 2400:ffffffff:end"

# With -r. A label ending in +r marks a hold whose repeats are checked
# against the daemon's schedule; the step after it is the release.
TIMELINE_REPEAT="0:ffffffff:idle
 200:ffffffef:A-hold+r 900:ffffffff:A-up
 1100:fffdffff:P17-hold+r 1500:ffffffff:P17-up
 1700:ffffffef:A-tap 1750:ffffffff:A-tap-up
 1950:ff3fffff:BC-hold+r 2350:ffffffff:BC-up
 2600:feffffff:BTN_A-hold+r 3000:ffffffff:BTN_A-up
 3250:ffffffff:end"

note() { local name=$1; shift; echo "$*" >> "/out/$name.notes"; }
progress() { echo "@@RK-PROGRESS $*"; }

. /rk/guest-common.sh

# find_device [NAME]: the event node of NAME (default "uinput-sample"): sets NODE.
find_device() {
    local d want=${1:-uinput-sample}
    NODE=''
    for d in /sys/class/input/event*; do
        if [ "$(cat "$d/device/name" 2>/dev/null)" = "$want" ]; then
            NODE=/dev/input/${d##*/}
        fi
    done
    [ -n "$NODE" ]
}

# The devices as the input layer lists them: identity, name, capability
# bitmaps of the keyboard, then of the gamepad if there is one.
device_check() {
    local name=$1
    if ! wait_for 5 find_device; then
        note "$name" "no uinput-sample device"
        return 1
    fi
    awk '/^I:/ { block = $0 "\n"; next }
         /^N: Name="uinput-sample( gamepad)?"$/ { keep = 1 }
         /^[NB]:/ { block = block $0 "\n" }
         /^$/ { if (keep) printf "%s", block; keep = 0; block = "" }' \
        /proc/bus/input/devices > "/out/$name.devices"
}

# morvex (process MORVEX) has mapped the GPIO block: its pin set-up has
# sampled the levels, so presses from now on count.
gpio_mapped() {
    awk '$3 == "20200000" && $6 == "/dev/mem" { found = 1 } END { exit !found }' \
        "/proc/$MORVEX/maps" 2> /dev/null
}

# evtest_opened PID NODE
evtest_opened() {
    local fd
    for fd in "/proc/$1/fd/"*; do
        [ "$(readlink "$fd")" = "$2" ] && return 0
    done
    return 1
}

# start_reader NAME NODE: evtest reads NODE into /out/NAME.evtest; sets EV.
start_reader() {
    evtest "$2" > "/out/$1.evtest" 2>&1 &
    EV=$!
    # Low priority, so that the reader does not preempt the daemon in the
    # middle of one poll's writes.
    renice -n 19 -p "$EV" > /dev/null
    wait_for 10 evtest_opened "$EV" "$2" || note "$1" "evtest did not open $2"
}

# timeline NAME TIMELINE: evtest reads the keyboard (and the gamepad, if
# there is one) while gplev plays the timeline; /out/NAME.evtest,
# /out/NAME-gamepad.evtest and /out/NAME.steps are compared on the host.
timeline() {
    local name=$1 steps=$2 readers
    find_device || { note "$name" "no uinput-sample device"; return 1; }
    wait_for 10 gpio_mapped || note "$name" "morvex did not map the GPIO block"
    start_reader "$name" "$NODE"
    readers=$EV
    if find_device "uinput-sample gamepad"; then
        start_reader "$name-gamepad" "$NODE"
        readers="$readers $EV"
    fi
    usleep 300000
    # shellcheck disable=SC2086
    gplev set $steps > "/out/$name.steps" || note "$name" "gplev failed"
    usleep 300000
    # shellcheck disable=SC2086
    kill -TERM $readers
    # shellcheck disable=SC2086
    wait $readers
}

# gone_after_exit NAME WHEN: neither device outlives morvex.
gone_after_exit() {
    find_device && note "$1" "uinput-sample still present after $2"
    find_device "uinput-sample gamepad" && note "$1" "uinput-sample gamepad still present after $2"
    return 0
}

# Lock records that /proc/locks shows on the lock file, with the daemon's
# id and the file's inode replaced by names.
show_locks() {
    local name=$1 pid=$2 what=$3 ino
    ino=$(stat -c %i /tmp/morvex.pid 2>/dev/null)
    awk -v pid="$pid" -v ino=":$ino" -v what="$what" '
        { holder = ($5 == pid) ? "DAEMON" : $5
          file = (substr($6, length($6) - length(ino) + 1) == ino) ? "LOCKFILE" : $6
          if (holder == "DAEMON" || file == "LOCKFILE") {
              print what ": " $2, $3, $4, holder, file, $7, $8; n++ } }
        END { if (!n) print what ": no lock" }' /proc/locks >> "/out/$name.notes"
}

# The lock file's content with the daemon's id replaced, and its mode.
show_lockfile() {
    local name=$1 pid=$2 what=$3
    if [ -e /tmp/morvex.pid ]; then
        note "$name" "$what: lock file mode $(stat -c %a /tmp/morvex.pid)," \
            "content '$(sed "s/^$pid\$/DAEMON/" /tmp/morvex.pid | od -An -c | tr -s ' ')'"
    else
        note "$name" "$what: no lock file"
    fi
}

# Foreground: morvex, then morvex -r, each ended by ^C (SIGINT).
scenario_fg() {
    local pid reap
    unset HOME
    rkreap /out/fg.exits morvex > /out/fg.stdout 2> /out/fg.stderr &
    reap=$!
    wait_for 15 file_has /out/fg.stdout "Press ^C to exit." || note fg "no 'Press ^C to exit.'"
    pid=$(pidof morvex)
    MORVEX=$pid
    progress "fg: morvex running"
    device_check fg
    timeline fg "$TIMELINE_MAIN"
    kill -INT "$pid"
    wait "$reap"
    sed -i "s/ $pid / MORVEX /" /out/fg.exits
    gone_after_exit fg "^C"

    rkreap /out/fgr.exits morvex -r > /out/fgr.stdout 2> /out/fgr.stderr &
    reap=$!
    wait_for 15 file_has /out/fgr.stdout "Press ^C to exit." || note fgr "no 'Press ^C to exit.'"
    pid=$(pidof morvex)
    MORVEX=$pid
    progress "fgr: morvex -r running"
    timeline fgr "$TIMELINE_REPEAT"
    kill -INT "$pid"
    wait "$reap"
    sed -i "s/ $pid / MORVEX /" /out/fgr.exits
    gone_after_exit fgr "^C"

    # Gamepad buttons and a button above 255 beside keyboard keys.
    HOME=/rk/gp rkreap /out/fgp.exits morvex > /out/fgp.stdout 2> /out/fgp.stderr &
    reap=$!
    wait_for 15 file_has /out/fgp.stdout "Press ^C to exit." || note fgp "no 'Press ^C to exit.'"
    pid=$(pidof morvex)
    MORVEX=$pid
    progress "fgp: morvex with gamepad buttons running"
    device_check fgp
    timeline fgp "$TIMELINE_GAMEPAD"
    kill -INT "$pid"
    wait "$reap"
    sed -i "s/ $pid / MORVEX /" /out/fgp.exits
    gone_after_exit fgp "^C"
}

# new_morvex "PIDS": a morvex process that is not one of PIDS.
new_morvex() {
    local p
    for p in $(pidof morvex); do
        case " $1 " in *" $p "*) ;; *) echo "$p"; return 0 ;; esac
    done
    return 1
}
daemon_started() { file_has /tmp/morvex.pid . && new_morvex "$1" > /dev/null; }

# Daemon mode, run under rkreap so that the detached processes' exit
# statuses reach /out/dm.exits.
scenario_dm_body() {
    local pid pid2 second before p f
    export HOME=/nonexistent
    morvex -d > /out/dm-start.stdout 2> /out/dm-start.stderr
    note dm "first start: status $?"
    wait_for 15 daemon_started "" || note dm "daemon did not start"
    wait_for 5 file_has /out/messages "Daemon running." || note dm "no 'Daemon running.'"
    pid=$(new_morvex "")
    MORVEX=$pid
    show_lockfile dm "$pid" "running"
    show_locks dm "$pid" "running"

    # A second daemon detaches, fails to lock and leaves the first alone.
    morvex -d > /out/dm-second.stdout 2> /out/dm-second.stderr
    note dm "second start: status $?"
    wait_for 10 file_has /out/messages "Could not lock" || note dm "second daemon logged no lock failure"
    wait_for 5 file_has /out/dm.exits "^exit" || note dm "second daemon did not end"
    second=$(awk '$1 == "exit" { print $2; exit }' /out/dm.exits)
    note dm "morvex processes after the second start: $(pidof morvex | sed "s/\\b$pid\\b/DAEMON/")"
    show_lockfile dm "$pid" "after second start"

    kill -HUP "$pid"
    wait_for 5 file_has /out/messages "Received SIGHUP." || note dm "no 'Received SIGHUP.'"
    gone "$pid" && note dm "daemon ended on SIGHUP"
    progress "dm: daemon running"
    device_check dm
    timeline dm "$TIMELINE_MAIN"
    show_locks dm "$pid" "after the timeline"

    kill -TERM "$pid"
    wait_for 10 gone "$pid" || note dm "daemon still running after SIGTERM"
    show_lockfile dm "$pid" "after SIGTERM"
    show_locks dm "$pid" "after SIGTERM"
    gone_after_exit dm SIGTERM

    before=$(pidof morvex)
    morvex -d -r > /out/dm-r.stdout 2> /out/dm-r.stderr
    note dm "start with -r: status $?"
    wait_for 15 daemon_started "$before" || note dm "daemon -r did not start"
    wait_for 5 file_has /out/messages "Daemon running." || note dm "no 'Daemon running.'"
    pid2=$(new_morvex "$before")
    MORVEX=$pid2
    show_lockfile dm "$pid2" "running with -r"
    progress "dmr: daemon -r running"
    timeline dmr "$TIMELINE_REPEAT"
    show_locks dm "$pid2" "after the -r timeline"
    morvex -k > /out/dm-kill.stdout 2> /out/dm-kill.stderr
    note dm "morvex -k: status $?"
    wait_for 10 gone "$pid2" || note dm "daemon still running after -k"
    show_lockfile dm "$pid2" "after -k"
    # Daemons that should not exist would keep rkreap waiting.
    for p in $(pidof morvex); do
        note dm "left running: $p"
        kill -KILL "$p"
    done
    for f in /out/dm-*.stdout /out/dm-*.stderr; do
        sed -i "s/\\b$pid2\\b/DAEMON2/" "$f"
    done
    echo "$pid $second $pid2" > /out/dm.pids
}

scenario_dm() {
    local body
    syslogd -n -O /out/messages &
    wait_for 5 test -S /dev/log || note dm "syslogd did not start"
    rkreap /out/dm.exits sh -c '. /rk/guest-lib.sh; scenario_dm_body'
    # Name the processes whose exits rkreap logged.
    read -r p1 p2 p3 < /out/dm.pids
    body=$(awk '$1 == "exit" { last = $2 } END { print last }' /out/dm.exits)
    awk -v a="$p1" -v b="$p2" -v c="$p3" -v d="$body" '
        { n = $2 == a ? "DAEMON1" : $2 == b ? "SECOND" : $2 == c ? "DAEMON2" : $2 == d ? "SCRIPT" : "OTHER"
          print $1, n, $3 }' /out/dm.exits > /out/dm.exits.named
    mv /out/dm.exits.named /out/dm.exits
    # The log without time stamps and host name.
    sed -n 's/^.\{16\}[^ ]* \([a-z]*\.[a-z]*\) \(morvex.*\)$/\1 \2/p' /out/messages > /out/dm.syslog
}
