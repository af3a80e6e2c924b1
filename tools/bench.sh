#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What one poll costs: the unchanged morvex runs fixed scenarios on the
# virtual board under valgrind's callgrind, and the instructions of
# padscan_poll and everything it calls are divided by the number of polls.
# Instruction counts do not depend on the machine's load, so the figures
# are the same on every run of the same build.
#
#   tools/bench.sh [--build DIR] [--check] [--keep DIR] [--pi-figures FILE]...
#
# Without --build, build/bench is configured as a Release build and the
# program, the runner and the board library are built there. --build uses
# what an existing build directory holds (the CMake target `bench` does
# this). --check fails when a figure passes its bound (see bound_* below).
# --keep keeps the scenarios and callgrind files in DIR.
# --pi-figures names a figures file of the emulated Pi Zero's test
# (tests/realpi/board.sh: program size, VmRSS of the idle daemon); without
# it those of build/arm-static are shown, if its raspi0 tests have run.
# They are shown only, never bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=""
check=0
keep=""
pi_figures=()
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$2; shift 2 ;;
        --check) check=1; shift ;;
        --keep) keep=$2; shift 2 ;;
        --pi-figures) pi_figures+=("$2"); shift 2 ;;
        *) echo "usage: tools/bench.sh [--build DIR] [--check] [--keep DIR] [--pi-figures FILE]..." >&2; exit 2 ;;
    esac
done

if ! command -v valgrind >/dev/null; then
    echo "bench: valgrind is missing (Debian package valgrind)" >&2
    exit 1
fi
if [ -z "$build" ]; then
    build=build/bench
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVEX_TESTS=OFF >/dev/null
    cmake --build "$build" -j"${MORVEX_JOBS:-6}" --target morvex vboard vboard_preload >/dev/null
fi
build=$(cd "$build" && pwd)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
for f in morvex vboard/vboard vboard/libvboard.so; do
    [ -e "$build/$f" ] || { echo "bench: $build/$f is missing" >&2; exit 1; }
done

if [ -n "$keep" ]; then
    mkdir -p "$keep"
    work=$(cd "$keep" && pwd)
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi

# The bounds --check enforces.
# - An idle poll changes nothing anyone can observe, so it may cost a few
#   word operations and no pass over the pins, whatever their number: at
#   most bound_idle instructions of the daemon's own.
# - No poll calls anything outside the process but the writes of its events
#   (with their time stamps) and, where the levels come from the GPIO
#   character device, one ioctl; while an expander line is served, the I2C
#   transfers of the port reads (ioctl, write, read) come on top.
# - No poll allocates.
bound_idle=50
level_reads_per_poll=1
event_calls="write gettimeofday"
i2c_calls="ioctl write read"

calls_allowed() {  # scenario, call name, calls per poll: 0 when within bounds
    local allowed="ioctl"
    case $1 in
        idle*) ;;
        expander) allowed+=" $event_calls $i2c_calls" ;;
        *) allowed+=" $event_calls" ;;
    esac
    case " $allowed " in *" $2 "*) ;; *) return 1 ;; esac
    [ "$1" = expander ] || [ "$2" != ioctl ] ||
        awk -v x="$3" -v b="$level_reads_per_poll" 'BEGIN { exit !(x <= b) }'
}

# --- Scenarios -------------------------------------------------------------
# The program starts polling at 1000 ms, after its one-second pause. An idle
# scenario ends at 101 s: 25,000 polls. The board takes at most 2048
# timeline events, so the busy ones press 1000 times in 40 s: 10,250 polls.
idle_end_ms=101000
busy_end_ms=42000
keys=(KEY_1 KEY_2 KEY_3 KEY_4 KEY_5 KEY_6 KEY_7 KEY_8 KEY_9 KEY_0
      KEY_Q KEY_W KEY_E KEY_R KEY_T KEY_Y KEY_U KEY_I KEY_O KEY_P
      KEY_A KEY_S KEY_D KEY_F KEY_G KEY_H KEY_J KEY_K
      KEY_Z KEY_X KEY_C KEY_V)

key_lines() {  # pins...: one key per pin
    local i=0 p
    for p in "$@"; do
        echo "${keys[i]} $p"
        i=$((i + 1))
    done
}

# A press every 40 ms, held 20 ms: the level changes every five polls, and
# each change is typed on the third poll that reads it.
presses() {  # what (17, or 0x20 A0)
    local t
    for ((t = 2000; t < busy_end_ms; t += 40)); do echo "at $t press $1 for 20"; done
}

scenario() {  # name
    case $1 in
        idle1) printf 'config\n%s\nend\n' "$(key_lines 17)" ;;
        idle8) printf 'config\n%s\nend\n' "$(key_lines 4 17 18 22 23 24 25 27)" ;;
        idle32) printf 'config\n%s\nend\n' "$(key_lines $(seq 0 31))" ;;
        changing) printf 'config\n%s\nend\n' "$(key_lines 4 17 22)"; presses 17 ;;
        repeat) printf 'args -r\nconfig\n%s\nend\nat 1100 press 17\n' "$(key_lines 4 17 22)" ;;
        expander)
            printf 'mcp23017 0x20 inta=23\nconfig\n%s\nXIO1 23/0x20/MCP23017A\nKEY_ENTER XIO1:0\nend\n' \
                "$(key_lines 4 17)"
            presses "0x20 A0" ;;
    esac
    case $1 in
        changing | expander) echo "at $busy_end_ms end" ;;
        *) echo "at $idle_end_ms end" ;;
    esac
}

names=(idle1 idle8 idle32 changing repeat expander)
declare -A title=(
    [idle1]="idle, 1 pin"
    [idle8]="idle, 8 pins"
    [idle32]="idle, 32 pins"
    [changing]="a button changing every 5 polls"
    [repeat]="-r, a key held"
    [expander]="an expander button every 5 polls"
)

# --- Measuring ---------------------------------------------------------------
# Collection is on only inside padscan_poll. The board's stand-ins for the
# devices (write, ioctl, gettimeofday, ...) run in its preloaded library;
# their instructions are a model's, not the daemon's, so they are counted
# apart, and each call into the library is a system call on a Pi. Calls of
# the allocator are counted as well.
alloc_calls='^(malloc|calloc|realloc|free|posix_memalign|aligned_alloc|operator_new|operator_delete)$'
run_scenario() {  # name: the callgrind file $work/NAME.cg
    local n=$1
    scenario "$n" >"$work/$n.scn"
    (cd "$work" && "$build/vboard/vboard" --timeout 600 --preload "$build/vboard/libvboard.so" \
        --trace "$work/$n.trace" "$work/$n.scn" -- "$(command -v valgrind)" --tool=callgrind \
        --toggle-collect='padscan_poll()' --dump-instr=no --compress-strings=no --compress-pos=no \
        --callgrind-out-file="$work/$n.cg" "$build/morvex" >/dev/null 2>"$work/$n.err") && [ -s "$work/$n.cg" ] || {
        echo "bench: scenario $n failed:" >&2
        cat "$work/$n.err" >&2
        exit 1
    }
}

measure() {  # name -> "polls all board calls..."
    local n=$1
    awk -v board="$build/vboard/libvboard.so" -v alloc="$alloc_calls" '
        /^ob=/ { ob = substr($0, 4); next }
        /^fn=/ { fn = substr($0, 4); next }
        /^cob=/ { cob = substr($0, 5); next }
        /^cfn=/ { cfn = substr($0, 5); next }
        /^calls=/ { split(substr($0, 7), c, " "); ncalls = c[1]; pending = 1; next }
        pending && /^[0-9+-]/ {
            pending = 0
            callee_ob = (cob != "") ? cob : ob
            cob = ""
            if (cfn == "padscan_poll()") polls += ncalls
            name = cfn; sub(/\(.*/, "", name); gsub(/ /, "_", name)
            if (callee_ob == board && ob != board) {
                calls[name] += ncalls
                board_ir += $2
            } else if (ob != board && name ~ alloc) {
                calls[name] += ncalls
            }
            next
        }
        /^totals:/ { total = $2 }
        END {
            printf "%d %d %d", polls, total, board_ir
            for (k in calls) printf " %s=%d", k, calls[k]
            printf "\n"
        }' "$work/$n.cg"
}

# --- The static ARMv6 program on the emulated Pi Zero ---------------------
# Its size and the memory of the idle daemon, as the real-kernel test left
# them (tests/realpi/board.sh), one line per figures file.
figure() {  # file key: the value of the first "key value" or "key case value" line
    awk -v k="$2" '$1 == k { print $NF; exit }' "$1"
}
thousands() {  # number: with commas
    printf '%s' "$1" | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta'
}
pi_zero_rows() {
    local f shown=0 program mode text rss
    if [ ${#pi_figures[@]} -eq 0 ]; then
        for f in build/arm-static/tests/realpi/realpi_raspi0_*/figures; do
            [ -f "$f" ] && pi_figures+=("$f")
        done
    fi
    for f in "${pi_figures[@]}"; do
        [ -f "$f" ] || { echo "bench: $f is missing" >&2; exit 1; }
        [ -n "$(figure "$f" vmrss_kb)" ] || continue
        [ "$shown" -eq 1 ] || printf '\nstatic ARMv6 program on the emulated Pi Zero (raspi0, kernel %s)\n' "$(figure "$f" kernel)"
        shown=1
        mode=$(figure "$f" mode)
        case $mode in mem) mode="/dev/mem" ;; cdev) mode="chardev" ;; esac
        text=""
        [ -z "$(figure "$f" text_bytes)" ] ||
            text=" (text $(thousands "$(figure "$f" text_bytes)"), data $(thousands "$(figure "$f" data_bytes)"), bss $(thousands "$(figure "$f" bss_bytes)"))"
        rss=""
        [ -z "$(figure "$f" rss_kb)" ] || rss=", Rss of its page tables $(figure "$f" rss_kb) kB"
        printf '  %-9s file %s bytes%s, idle VmRSS %s kB, VmHWM %s kB%s\n' "$mode" \
            "$(thousands "$(figure "$f" size_bytes)")" "$text" "$(figure "$f" vmrss_kb)" "$(figure "$f" vmhwm_kb)" "$rss"
        program=$(figure "$f" program)
        if [ -n "$program" ] && [ "$program" -nt "$f" ]; then
            printf '  %-9s (the figures are older than %s)\n' "" "$program"
        fi
    done
    [ "$shown" -eq 1 ] ||
        printf '\nstatic ARMv6 program on the emulated Pi Zero: size and VmRSS not measured\n(no figures of realpi_raspi0_*; they need the static ARM build and root)\n'
}

failed=()
printf 'morvex: instructions per poll, padscan_poll and all it calls (callgrind)\n'
printf '%s build, %s, %s\n\n' "$build_type" "$(uname -m)" "$("$compiler" --version | head -n1)"
printf '%-34s %6s %9s %9s  %s\n' "scenario" "polls" "all" "daemon" "calls per poll"
for n in "${names[@]}"; do
    run_scenario "$n"
    read -r polls total board_ir rest <<<"$(measure "$n")"
    if [ "$polls" -eq 0 ]; then
        echo "bench: scenario $n: no poll was counted" >&2
        exit 1
    fi
    rest=$(printf '%s\n' $rest | sort | tr '\n' ' ')
    daemon_ir=$((total - board_ir))
    per_poll=$(awk -v a="$total" -v p="$polls" 'BEGIN { printf "%.1f", a / p }')
    daemon_per_poll=$(awk -v a="$daemon_ir" -v p="$polls" 'BEGIN { printf "%.1f", a / p }')
    calls_text=""
    for kv in $rest; do
        call=${kv%%=*}
        per=$(awk -v c="${kv#*=}" -v p="$polls" 'BEGIN { printf "%.3f", c / p }')
        calls_text+="$call $per  "
        calls_allowed "$n" "$call" "$per" || failed+=("$n: $per calls of $call per poll")
    done
    printf '%-34s %6d %9s %9s  %s\n' "${title[$n]}" "$polls" "$per_poll" "$daemon_per_poll" "${calls_text:-none}"
    case $n in
        idle*) awk -v x="$daemon_per_poll" -v b="$bound_idle" 'BEGIN { exit !(x > b) }' &&
            failed+=("$n: $daemon_per_poll instructions per poll, bound $bound_idle") ;;
    esac
done
printf '\nInstructions per poll. all: padscan_poll with everything it calls;\n'
printf 'daemon: the same without the board'"'"'s device models behind those calls.\n'
printf 'Calls: into the board (system calls on a Pi) and to the allocator.\n'
pi_zero_rows

# --- Idle wake-ups --------------------------------------------------------
# The first idle virtual minute after set-up, on boards without edges, with
# edges, and with edges accepted but never delivered: the daemon's wakes, as
# the board counts them, of a run to 61.001 s less those of the same run to
# 1.001 s, so that start-up falls out and the first commit stays in. No
# button is pressed: where edges are granted the daemon sleeps from its
# first second.
bound_idle_wakes=1.5
wake_scenario() {  # name board-lines end-ms
    local n=$1 board=$2
    case $n in
        1) printf '%bconfig\n%s\nend\n' "$board" "$(key_lines 17)" ;;
        8) printf '%bconfig\n%s\nend\n' "$board" "$(key_lines 4 17 18 22 23 24 25 27)" ;;
        32) printf '%bconfig\n%s\nend\n' "$board" "$(key_lines $(seq 0 31))" ;;
        xio) printf '%bmcp23017 0x20 inta=23 intb=24\nconfig\n%s\nXIO1 23/0x20/MCP23017A\nXIO2 24/0x20/MCP23017B\n%s\nend\n' \
            "$board" "$(key_lines 4 17)" "$(for i in 0 1 2 3 4 5 6 7; do echo "KEY_F$((i + 1)) XIO1:$i"; echo "KEY_F$((i + 9)) XIO2:$i"; done)" ;;
    esac
    echo "at $3 end"
}
daemon_wakes() {  # scenario file: the daemon's wakes over the run
    "$build/vboard/vboard" --timeout 600 --preload "$build/vboard/libvboard.so" --trace "$1.trace" "$1" -- \
        "$build/morvex" >/dev/null 2>&1 || true
    awk '$2 == "1" && $3 == "wakes" { n += $4 } END { print n + 0 }' "$1.trace"
}
wakes_per_second() {  # name board-lines: wake-ups per second of one idle minute
    local a b
    wake_scenario "$1" "$2" 1001ms >"$work/wakes-a.scn"
    wake_scenario "$1" "$2" 61001ms >"$work/wakes-b.scn"
    a=$(daemon_wakes "$work/wakes-a.scn")
    b=$(daemon_wakes "$work/wakes-b.scn")
    if [ "$a" -eq 0 ] || [ "$b" -eq 0 ]; then echo "-"; return; fi
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (b - a) / 60 }'
}
declare -A wake_title=([1]="idle, 1 pin" [8]="idle, 8 pins" [32]="idle, 32 pins"
                       [xio]="idle, 2 pins + 2 expander lines (16 buttons)")
printf '\nmorvex: wake-ups per second of an idle virtual minute (virtual board)\n\n'
printf '%-46s %8s %8s %8s %8s %8s %8s\n' "scenario" "polling" "edges" "lost" "chardev" "-l edges" "-l chdev"
for n in 1 8 32 xio; do
    row=()
    for board in "" "edges on\\n" "edges lost\\n" "board pi4 iomem=strict\\nedges on\\n" "edges on\\nargs -l\\n" \
        "board pi4 iomem=strict\\nedges on\\nargs -l\\n"; do
        row+=("$(wakes_per_second "$n" "$board")")
    done
    printf '%-46s %8s %8s %8s %8s %8s %8s\n' "${wake_title[$n]}" "${row[@]}"
    for w in "${row[@]:1}"; do
        awk -v x="$w" -v b="$bound_idle_wakes" 'BEGIN { exit !(x == "-" || x > b) }' &&
            failed+=("$n: $w idle wake-ups per second with edges, bound $bound_idle_wakes")
    done
done
printf '\npolling: no edges (the board without a board line); edges: sysfs edge files;\n'
printf 'lost: edges accepted, never delivered; chardev: a Pi 4 line request with edge flags;\n'
printf -- '-l edges, -l chdev: the low-latency mode on sysfs edge files, on the line request.\n'

if [ "$check" -eq 1 ] && [ ${#failed[@]} -ne 0 ]; then
    printf 'bench: over its bound: %s\n' "${failed[@]}" >&2
    exit 1
fi
