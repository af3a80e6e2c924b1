# SPDX-License-Identifier: MIT
# Cases of the emulated-board tests, run inside the guest (busybox sh).
# /pi/params sets: PINS (configured GPIOs), CHECK (the pin whose export is
# tried), TIMELINE (groups of pins pressed
# together, e.g. "17 4,27"), KEYS (key lines expected), CASES, and for each
# case LABEL_<case> (the GPIO chip to find) and SIM_<case>=1 where this
# guest makes that chip itself with gpio-sim and presses its buttons by
# writing pulls; otherwise the host presses them through QEMU's GPIO model
# when the guest prints "@@PI-PLAY" (and sets them high on "@@PI-HIGH").
# Each case leaves its observations in /out/CASE.*.

note() { echo "$2" >> "/out/$1.notes"; }
# mark WORD: a progress line for the host, with the guest's uptime.
mark() { echo "@@PI-$1 $(cut -d' ' -f1 /proc/uptime)"; }

dump() {
    for f in /out/*; do
        [ -f "$f" ] || continue
        echo "@@PI-FILE ${f#/out/}"
        sed 's/^/@@PI|/' "$f"
    done
}

. /pi/guest-common.sh
up_or_gone() { file_has "$1" "Press ^C to exit." || gone "$2"; }

# chip_base LABEL: the sysfs base of the GPIO chip of that label.
chip_base() {
    local c
    for c in /sys/class/gpio/gpiochip*; do
        if [ "$(cat "$c/label" 2> /dev/null)" = "$1" ]; then
            cat "$c/base"
            return 0
        fi
    done
    return 1
}

# chip_device BASE: the character device of the chip numbered from BASE.
chip_device() {
    local d
    for d in /sys/class/gpio/gpiochip"$1"/device/gpiochip[0-9]*; do
        [ -e "$d" ] && echo "/dev/${d##*/}"
    done
}

# try_export NUMBER: "ok" or the shell's error, the line unexported again
# when the export worked.
try_export() {
    local err
    if err=$( (echo "$1" > /sys/class/gpio/export) 2>&1); then
        echo "ok"
        echo "$1" > /sys/class/gpio/unexport
    else
        echo "refused (${err##*: })"
    fi
}

# level NUMBER: the line's level through sysfs (exported and unexported here).
level() {
    local v
    echo "$1" > /sys/class/gpio/export 2> /dev/null || return 1
    v=$(cat "/sys/class/gpio/gpio$1/value")
    echo "$1" > /sys/class/gpio/unexport
    echo "$v"
}

all_high() {
    local p
    for p in $PINS; do
        [ "$(level $((BASE + p)))" = 1 ] || return 1
    done
}

# gpio-sim chip of LABEL: 32 lines named like the Pi's, made live.
SIMDIR=/sys/kernel/config/gpio-sim/pi
sim_make() {
    local n=0
    [ -d /sys/kernel/config/gpio-sim ] || mount -t configfs none /sys/kernel/config
    mkdir "$SIMDIR" "$SIMDIR/gpio-bank0"
    echo 32 > "$SIMDIR/gpio-bank0/num_lines"
    echo "$1" > "$SIMDIR/gpio-bank0/label"
    while [ $n -lt 32 ]; do
        mkdir "$SIMDIR/gpio-bank0/line$n"
        echo "GPIO$n" > "$SIMDIR/gpio-bank0/line$n/name"
        n=$((n + 1))
    done
    echo 1 > "$SIMDIR/live"
    SIMLINES=/sys/devices/platform/$(cat "$SIMDIR/dev_name")/$(cat "$SIMDIR/gpio-bank0/chip_name")
}
sim_remove() {
    local d
    echo 0 > "$SIMDIR/live"
    for d in "$SIMDIR"/gpio-bank0/line*; do rmdir "$d"; done
    rmdir "$SIMDIR/gpio-bank0" "$SIMDIR"
}
sim_pull() {  # up|down PINS (comma-separated)
    local p
    for p in $(echo "$2" | tr ',' ' '); do
        echo "pull-$1" > "$SIMLINES/sim_gpio$p/pull"
    done
}

# The buttons of TIMELINE, pressed and released in turn.
play() {
    local group
    if [ "$SIM" = 1 ]; then
        for group in $TIMELINE; do
            sim_pull down "$group"
            usleep 300000
            sim_pull up "$group"
            usleep 300000
        done
    else
        mark PLAY
    fi
}

# How the running morvex reads the pins: mappings and line requests.
sources() {
    local pid=$1 fd
    awk '$6 == "/dev/mem" || $6 == "/dev/gpiomem" { print "mapped " $6 " at " $3 }' "/proc/$pid/maps" | sort -u
    for fd in "/proc/$pid/fd/"*; do
        case $(readlink "$fd") in
            anon_inode:gpio-line) echo "line request" ;;
            anon_inode:gpio-linehandle) echo "line handle (v1)" ;;
        esac
    done
}

exported() {
    local d any=''
    for d in /sys/class/gpio/gpio[0-9]*; do
        [ -e "$d" ] || continue
        any=1
        echo "exported ${d##*/} $(cat "$d/direction")"
    done
    [ -n "$any" ] || echo "exported none"
}

# memory CASE PID: the resident set of the running morvex and its peak so
# far, from its status file, into /out/CASE.mem ("VmRSS 412 kB"), and the
# resident set its page tables give (smaps_rollup: "Rss 600 kB"). SMP
# kernels before 6.2 fold a task's fault counts into VmRSS only every 64
# faults, so there VmRSS may lag far behind what is resident.
memory() {
    {
        awk '$1 == "VmRSS:" || $1 == "VmHWM:" { print substr($1, 1, 5), $2, $3 }' "/proc/$2/status"
        awk '$1 == "Rss:" { print "Rss", $2, $3 }' "/proc/$2/smaps_rollup" 2> /dev/null
    } > "/out/$1.mem"
}

# measure CASE PID: idle cost, press latency and random flips of the running
# morvex, into /out/CASE.idle (idleprobe; gpio-sim only).
measure() {
    local pulls='' p
    for p in $PINS; do pulls="$pulls $SIMLINES/sim_gpio$p/pull"; done
    set -- "$1" "$2" $pulls
    local c=$1 pid=$2
    shift 2
    {
        idleprobe ctxt "$pid" 10 || echo "ctxt: failed"
        idleprobe latency uinput-sample "$1" "$PRESSES" || echo "latency: failed"
        idleprobe stress uinput-sample 17 "$FLIPS" "$@" || echo "stress: failed"
        echo "voluntary context switches of the whole run: $(grep '^voluntary' "/proc/$pid/status")"
    } > "/out/$c.idle" 2>&1
}

# figures CASE: the delay from a pull to the key, in the default debounce and
# with -l, beside a trivial reader of the same line's edges, and bouncing
# actuations in both, one run after the other on the same line, into
# /out/CASE.figures (idleprobe; gpio-sim only, the case's morvex ended).
figures() {
    local c=$1 pull=$SIMLINES/sim_gpio$CHECK/pull chip pid opt
    chip=$(chip_device "$BASE")
    {
        idleprobe reference "$chip" "$CHECK" "$pull" "$PRESSES" || echo "reference: failed"
        for opt in default -l; do
            sim_pull up "$(echo "$PINS" | tr ' ' ',')"
            if [ "$opt" = default ]; then morvex > "/out/$c.fig-out" 2>&1 & else morvex -l > "/out/$c.fig-out" 2>&1 & fi
            pid=$!
            if ! wait_for 60 up_or_gone "/out/$c.fig-out" "$pid" || gone "$pid"; then
                echo "$opt: morvex did not start"
                continue
            fi
            echo "mode $opt"
            # Idle from the start: no press comes before these ten seconds.
            printf 'before the first press: '
            idleprobe ctxt "$pid" 10 || echo "ctxt: failed"
            idleprobe latency uinput-sample "$pull" "$PRESSES" || echo "latency: failed"
            [ "$opt" = -l ] && { idleprobe ctxt "$pid" 10 || echo "ctxt: failed"; }
            idleprobe bounce uinput-sample 22 "$BOUNCES" "$pull" || echo "bounce: failed"
            kill -TERM "$pid"
            wait "$pid" 2> /dev/null
        done
    } > "/out/$c.figures" 2>&1
}

# modes CASE: the check (-t) with GPIO 4 held, then the watch (-w) of the
# configured pins and the free GPIO 5 while TIMELINE and GPIO 5 are pressed,
# ended by SIGINT; what each printed and what it left (gpio-sim only).
FREE=5
watching() { file_has "$1" "^Watching" || gone "$2"; }
modes() {
    local c=$1 pid
    local n="/out/$c.modes"
    sim_pull down 4
    morvex -t > "/out/$c.check.out" 2>&1
    echo "check status $?" >> "$n"
    sim_pull up 4
    exported >> "$n"
    echo "export of GPIO $CHECK after the check: $(try_export $((BASE + CHECK)))" >> "$n"

    sim_pull up $FREE
    morvex -w $FREE > "/out/$c.watch.out" 2> "/out/$c.watch.err" &
    pid=$!
    wait_for 30 watching "/out/$c.watch.out" "$pid" || echo "the watch did not start" >> "$n"
    sources "$pid" >> "$n"
    echo "export of GPIO $CHECK while watching: $(try_export $((BASE + CHECK)))" >> "$n"
    play
    sim_pull down $FREE
    usleep 300000
    sim_pull up $FREE
    usleep 300000
    kill -INT "$pid"
    wait "$pid"
    echo "watch status after SIGINT $?" >> "$n"
    exported >> "$n"
    echo "export of GPIO $CHECK after the watch: $(try_export $((BASE + CHECK)))" >> "$n"
}

# A long press (gpio-sim only): /pi/longhome's key map gives GPIO 4 (KEY_A)
# KEY_POWER once held 1 s. A tap types KEY_A at its release; held, the
# button types KEY_POWER after its second, while it is still down, and
# not before; its release lets KEY_POWER go. KEY_POWER comes on the power
# buttons' device, the keyboard has KEY_A alone.
long_press() {
    local c=$1 pid kr pr n="/out/$1.long.notes" keys="/out/$1.long.keys" power="/out/$1.long.power"
    sim_pull up "$(echo "$PINS" | tr ' ' ',')"
    keyread uinput-sample 2 60 > "$keys" 2> "/out/$c.long.keyread" &
    kr=$!
    keyread "uinput-sample power" 2 60 > "$power" 2> "/out/$c.long.powerread" &
    pr=$!
    HOME=/pi/longhome morvex > "/out/$c.long.stdout" 2> /dev/null &
    pid=$!
    wait_for 60 up_or_gone "/out/$c.long.stdout" "$pid" || echo "morvex printed no 'Press ^C to exit.'" >> "$n"
    wait_for 20 file_has "/out/$c.long.keyread" "^ready" || echo "keyread found no keyboard" >> "$n"
    wait_for 20 file_has "/out/$c.long.powerread" "^ready" || echo "keyread found no power buttons" >> "$n"
    sim_pull down 4
    usleep 200000
    sim_pull up 4
    wait_for 5 file_has "$keys" "^KEY_A up" || echo "the tap typed nothing" >> "$n"
    sim_pull down 4
    usleep 600000
    file_has "$power" "KEY_POWER" && echo "KEY_POWER before its time" >> "$n"
    wait_for 5 file_has "$power" "^KEY_POWER down" || echo "no KEY_POWER while held" >> "$n"
    sim_pull up 4
    wait "$kr"
    echo "keyread status $?" >> "$n"
    wait "$pr"
    echo "keyread of the power buttons status $?" >> "$n"
    kill -TERM "$pid"
    wait "$pid"
    echo "morvex status after SIGTERM $?" >> "$n"
}

# pins_state: each configured gpio-sim line's pull and value, "17 pull-down 0".
pins_state() {
    local p
    for p in $PINS; do echo "$p $(cat "$SIMLINES/sim_gpio$p/pull") $(cat "$SIMLINES/sim_gpio$p/value")"; done
}
level_is() { [ "$(level $((BASE + $1)))" = "$2" ]; }

# pull_read CASE: the host reads the pull registers on "@@PI-PULLREAD" and
# answers by turning GPIO 26 over (high after the first read, low after the
# second, ...); PULL_READS counts them.
PULL_READS=0
pull_read() {
    local want=$(((PULL_READS + 1) % 2))
    mark PULLREAD
    PULL_READS=$((PULL_READS + 1))
    wait_for 20 level_is 26 "$want" || note "$1" "no answer to PULLREAD $PULL_READS"
}

# The pull case: the configuration of /pi/pullhome asks for PULL UP. No
# button is touched first, so every pin has the pull it came up with (on
# gpio-sim: down). The host reads the pull registers before and after.
pull_case() {
    local c=$1 pid p dev
    [ "$SIM" = 1 ] && pins_state | sed 's/^/before: /' >> "/out/$c.notes"
    [ "$SIM" = 1 ] || pull_read "$c"
    HOME=/pi/pullhome morvex > "/out/$c.stdout" 2> "/out/$c.stderr" &
    pid=$!
    wait_for 60 up_or_gone "/out/$c.stdout" "$pid" || note "$c" "morvex printed no 'Press ^C to exit.'"
    dev=$(chip_device "$BASE")
    lineinfo "$dev" $PINS >> "/out/$c.notes" 2>&1
    [ "$SIM" = 1 ] && pins_state | sed 's/^/after: /' >> "/out/$c.notes"
    [ "$SIM" = 1 ] || pull_read "$c"
    memory "$c" "$pid"
    kill -TERM "$pid"
    wait "$pid"
    note "$c" "morvex status after SIGTERM $?"
    for p in $PINS; do
        [ -e "/sys/class/gpio/gpio$((BASE + p))" ] && echo $((BASE + p)) > /sys/class/gpio/unexport
    done
    [ "$SIM" = 1 ] && sim_remove
    return 0
}

run_case() {
    local c=$1 pid kr p
    eval "LABEL=\$LABEL_$c SIM=\${SIM_$c:-0} PREEXPORT=\${PREEXPORT_$c:-}"
    mark "CASE $c"
    [ "$SIM" = 1 ] && sim_make "$LABEL"
    if BASE=$(chip_base "$LABEL"); then
        note "$c" "chip $LABEL base $BASE device $(chip_device "$BASE")"
    else
        note "$c" "no GPIO chip labelled $LABEL"
        ls /sys/class/gpio >> "/out/$c.notes"
        return 0
    fi
    [ "$c" = pull ] && { pull_case "$c"; return 0; }
    # The pulls as the boot left them, before a configuration without PULL runs.
    [ "$SIM" = 1 ] || [ "$PULL_READS" != 0 ] || pull_read "$c"

    # Every button released before morvex samples the levels.
    if [ "$SIM" = 1 ]; then
        sim_pull up "$(echo "$PINS" | tr ' ' ',')"
    else
        mark HIGH
    fi
    wait_for 20 all_high || note "$c" "pins not high before the start"
    for p in $PREEXPORT; do
        echo $((BASE + p)) > /sys/class/gpio/export
        note "$c" "exported gpio$((BASE + p)) before the start"
    done

    keyread uinput-sample "$KEYS" 60 > "/out/$c.keys" 2> "/out/$c.keyread" &
    kr=$!
    morvex > "/out/$c.stdout" 2> "/out/$c.stderr" &
    pid=$!
    if ! wait_for 60 up_or_gone "/out/$c.stdout" "$pid" || gone "$pid"; then
        if gone "$pid"; then
            wait "$pid"
            note "$c" "morvex ended at set-up: status $?"
        else
            note "$c" "morvex printed no 'Press ^C to exit.'"
        fi
        kill "$kr" 2> /dev/null
        exported >> "/out/$c.notes"
        [ "$SIM" = 1 ] && sim_remove
        return 0
    fi
    mark "STARTED"
    wait_for 20 file_has "/out/$c.keyread" "^ready" || note "$c" "keyread found no keyboard"
    exported >> "/out/$c.notes"
    sources "$pid" >> "/out/$c.notes"
    note "$c" "export of GPIO $CHECK while running: $(try_export $((BASE + CHECK)))"

    play
    wait "$kr"
    kr=$?
    mark "KEYS"
    note "$c" "keyread status $kr"
    # Every button is up again: the daemon is idle.
    memory "$c" "$pid"
    [ "$SIM" = 1 ] && [ "$c" = "${MEASURE:-}" ] && measure "$c" "$pid"
    kill -TERM "$pid"
    wait "$pid"
    note "$c" "morvex status after SIGTERM $?"
    note "$c" "export of GPIO $CHECK after the end: $(try_export $((BASE + CHECK)))"
    for p in $PINS; do
        [ -e "/sys/class/gpio/gpio$((BASE + p))" ] && echo $((BASE + p)) > /sys/class/gpio/unexport
    done
    [ "$SIM" = 1 ] && modes "$c"
    [ "$SIM" = 1 ] && [ "$c" = "${LONG:-}" ] && long_press "$c"
    [ "$SIM" = 1 ] && [ "$c" = "${FIGURES:-}" ] && figures "$c"
    [ "$SIM" = 1 ] && sim_remove
    return 0
}

# --- expanders on I2C bus 1 --------------------------------------------------
# /pi/params sets XIO_ADDRS (the addresses with a register file), XIO_FILLS
# ("0x20:5b,80,...": registers 0x00 to 0x1f before the start), XIO_STEPS
# ("ADDR:REG:VALUE:LINE:KEYS": write VALUE into the register, have LINE
# pulled low until KEYS key lines have come, let it go) and ACK, a free pin
# that the host flips after each pin request ("@@PI-PIN low 23").
TRACE=/sys/kernel/tracing

# The kernel's I2C trace: every message and its result, on one clock for
# all four cores.
trace_on() {
    local e
    [ -d "$TRACE/events" ] || mount -t tracefs nodev "$TRACE" || return 1
    echo mono > "$TRACE/trace_clock"
    echo 4096 > "$TRACE/buffer_size_kb"
    for e in i2c_write i2c_read i2c_reply i2c_result; do
        echo 1 > "$TRACE/events/i2c/$e/enable" || return 1
    done
    echo 1 > "$TRACE/tracing_on"
}

# morvex's transfers from the trace: "w 20 0a 84 -> 1" for a write, "r 20 11
# -> 1: ff 00 ..." for a read, into /out/CASE.transfers; a port read (one
# register byte written, one byte read back) only as "20 09 fe MICROSECONDS",
# from the start of the write to the end of the read, into /out/CASE.reads,
# or as "20 09 -121 -121" (the two results) into /out/CASE.failed when it
# failed.
trace_split() {
    awk -v transfers="/out/$1.transfers" -v reads="/out/$1.reads" -v failed="/out/$1.failed" '
        # (Not from the digits after the point: busybox awk reads "000123" as octal.)
        function us(t) { return int(t * 1000000 + 0.5) }
        function field(name, i) {
            for (i = ev + 1; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2)
            return ""
        }
        function bytes(i, d) {
            for (i = ev + 1; i <= NF; i++) if ($i ~ /^\[/) { d = $i; gsub(/[][]/, "", d); gsub(/-/, " ", d); return d }
            return ""
        }
        function flush() {
            if (held != "") print held >> transfers
            held = ""
        }
        $1 !~ /^morvex-/ { next }
        {
            for (ev = 1; ev <= NF; ev++) if ($ev ~ /^i2c_[a-z]+:$/) break
            if (ev > NF) next
            t = $(ev - 1); sub(/:$/, "", t)
            a = field("a"); a = substr(a, length(a) - 1)
        }
        $ev == "i2c_write:" { flush(); wa = a; wd = bytes(); wl = field("l"); ws = us(t); kind = "w" }
        $ev == "i2c_read:" { ra = a; rl = field("l"); rd = ""; kind = "r" }
        $ev == "i2c_reply:" { rd = bytes() }
        $ev == "i2c_result:" {
            ret = field("ret")
            if (kind == "w") {
                line = "w " wa " " wd " -> " ret
                if (wl == 1) { held = line; hreg = wd; hs = ws; ha = wa; hret = ret } else print line >> transfers
            } else if (held != "" && rl == 1 && ha == ra) {
                if (hret == 1 && ret == 1) print ra, hreg, rd, us(t) - hs >> reads
                else print ra, hreg, hret, ret >> failed
                held = ""
            } else {
                flush()
                print "r " ra " " rl " -> " ret (rd != "" ? ": " rd : "") >> transfers
            }
        }
        END { flush() }' "$TRACE/trace"
}

# pin low|high LINE: the host sets the line, then flips ACK.
ACKED=0
pin() {
    local want
    echo "@@PI-PIN $1 $2"
    ACKED=$((ACKED + 1))
    want=$((ACKED % 2))
    wait_for 20 ack_is "$want" || note xio "no answer to the request '$1 $2'"
}
ack_is() { [ "$(cat "/sys/class/gpio/gpio$((BASE + ACK))/value")" = "$1" ]; }

# lines FILE: how many lines it has.
lines() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }
at_least() { [ "$(lines "$1")" -ge "$2" ]; }

run_xio() {
    local c=xio pid kr step addr reg value line keys d fill
    mark "CASE $c"
    BASE=$(chip_base "$LABEL_xio") || { note $c "no GPIO chip labelled $LABEL_xio"; return 0; }
    # Which controller Linux calls i2c-1: its node's first address cell.
    d=$(readlink -f /sys/bus/i2c/devices/i2c-1)
    note $c "i2c-1 on ${d%/i2c-1}"
    note $c "i2c-1 controller at $(od -An -tx1 -N4 /sys/bus/i2c/devices/i2c-1/of_node/reg | tr -d ' ')"
    trace_on || note $c "no I2C trace"
    echo $((BASE + ACK)) > /sys/class/gpio/export
    mark HIGH
    wait_for 20 all_high || note $c "pins not high before the start"
    # The register files' contents before the start, in one write each.
    for fill in $XIO_FILLS; do
        addr=${fill%%:*}
        # shellcheck disable=SC2046
        i2ctransfer -y 1 w33@"$addr" 0x00 $(echo "${fill#*:}" | tr ',' '\n' | sed 's/^/0x/') ||
            note $c "the fill of $addr failed"
    done

    keyread uinput-sample "$KEYS" 120 > "/out/$c.keys" 2> "/out/$c.keyread" &
    kr=$!
    morvex > "/out/$c.stdout" 2> "/out/$c.stderr" &
    pid=$!
    if ! wait_for 60 up_or_gone "/out/$c.stdout" "$pid" || gone "$pid"; then
        note $c "morvex did not start"
        kill "$kr" 2> /dev/null
        return 0
    fi
    wait_for 20 file_has "/out/$c.keyread" "^ready" || note $c "keyread found no keyboard"
    # What the set-up left in each register file.
    for addr in $XIO_ADDRS; do
        i2cdump -y -r 0x00-0x1f 1 "$addr" b > "/out/$c.regs-$addr" 2>&1 || note $c "i2cdump of $addr failed"
    done
    mark STARTED
    for step in $XIO_STEPS; do
        set -- $(echo "$step" | tr ':' ' ')
        addr=$1 reg=$2 value=$3 line=$4 keys=$5
        i2cset -y 1 "$addr" "$reg" "$value" || note $c "i2cset $addr $reg $value failed"
        pin low "$line"
        wait_for 20 at_least "/out/$c.keys" "$keys" || note $c "step $step: $(lines "/out/$c.keys") key lines"
        pin high "$line"
        # morvex reads the port on every poll until it has seen the line high.
        usleep 300000
    done
    wait "$kr"
    note $c "keyread status $?"
    kill -TERM "$pid"
    wait "$pid"
    note $c "morvex status after SIGTERM $?"
    echo 0 > "$TRACE/tracing_on"
    trace_split $c
    echo $((BASE + ACK)) > /sys/class/gpio/unexport
}
