# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# The expander guests of board.sh: QEMU's at24c-eeprom, a plain register
# file with a one-byte register pointer that counts up on every byte, stands
# at each configured expander address on the Pi's I2C bus 1. From a layout
# (expanders.layout) this works out what the host attaches and fills, what
# the guest presses, and what morvex must leave in the register files, print
# and type. Sourced by board.sh.
#
# The register file is no MCP23008/MCP23017: a read clears no interrupt,
# IOCON.BANK is not modelled (it behaves as an MCP23017 in bank 1 with
# sequential access throughout) and neither is the MCP23008's fixed layout,
# so morvex's two writes to 0x0A land on a plain byte there. The chip's
# behaviour is checked against the project's models; this checks the I2C
# path through a real kernel: the transfers, the bytes and the errors.
#
#   xio_load LAYOUT       parse LAYOUT; sets the xio_* results below
#
# Results: xio_conf (the configuration text), xio_pins (its GPIO pins),
# xio_present / xio_absent (addresses, "0x20"), xio_devices (QEMU options),
# xio_fills (registers 0x00 to 0x1f before the start: "0x20:5b,80,..."),
# xio_steps (the guest's steps, "ADDR:REG:VALUE:LINE:KEYS"), xio_stdout and
# xio_stderr (morvex's expected output), xio_transfers (its set-up as the
# kernel's I2C trace shows it), xio_failed (the port reads that fail: of a
# missing chip on a line that is pulled, "22 09 -121 -121"), xio_keys and xio_total (the key lines
# evdev must show and their number), xio_regs_ADDR (registers 0x00 to 0x1f
# after the set-up, as i2cdump prints a row: "ff 00 ...").

# A fixed pattern for bytes the layout leaves open, so that a register the
# set-up did not write cannot pass for one it did.
xio_pattern() { printf '%d' $(((0x5b + $1 * 0x25) & 0xff)); }
xio_hex() { printf '%02x' "$1"; }
xio_addr() { printf '0x%02x' "$1"; }

# The layout's records and keys, in configuration order.
xio_parse() {
    local line in_config=0 name pin addr type key xio xpin i
    xio_conf='' xio_pins='' xio_absent='' xio_steps_src=''
    xio_n=0
    declare -gA xio_fill=() xio_keylist=()
    declare -ga xio_name=() xio_line=() xio_address=() xio_kind=() xio_port=() xio_mask=()
    while IFS= read -r line || [ -n "$line" ]; do
        if [ "$in_config" = 1 ]; then
            if [ "$line" = end ]; then in_config=0; continue; fi
            xio_conf+="$line"$'\n'
            if [[ $line =~ ^(XIO[^[:space:]]*)[[:space:]]+([0-9]+)/([^/]+)/([^[:space:]]*) ]]; then
                name=${BASH_REMATCH[1]} pin=${BASH_REMATCH[2]} addr=$((BASH_REMATCH[3])) type=${BASH_REMATCH[4]}
                xio_name[xio_n]=$name xio_line[xio_n]=$pin xio_address[xio_n]=$addr xio_mask[xio_n]=0
                case $type in
                    MCP23008*) xio_kind[xio_n]=1 xio_port[xio_n]=9 ;;
                    MCP23017A*) xio_kind[xio_n]=2 xio_port[xio_n]=9 ;;
                    MCP23017B*) xio_kind[xio_n]=3 xio_port[xio_n]=25 ;;
                    *) xio_kind[xio_n]=0 xio_port[xio_n]=0 ;;
                esac
                xio_n=$((xio_n + 1))
                xio_pins+=" $pin"
            elif [[ $line =~ ^([A-Z0-9_]+)[[:space:]]+([^:]+):([0-9xa-fA-F]+) ]]; then
                key=${BASH_REMATCH[1]} xio=${BASH_REMATCH[2]} xpin=$((BASH_REMATCH[3]))
                for ((i = 0; i < xio_n; i++)); do
                    [ "${xio_name[i]}" = "$xio" ] || continue
                    xio_keylist[$i,$xpin]+="$key "
                    xio_mask[i]=$((xio_mask[i] | (1 << xpin)))
                    break
                done
            elif [[ $line =~ ^([A-Z0-9_]+)[[:space:]]+([0-9]+) ]]; then
                xio_pins+=" ${BASH_REMATCH[2]}"
            fi
            continue
        fi
        line=${line%%#*}
        set -- $line
        [ $# -gt 0 ] || continue
        case $1 in
            config) in_config=1 ;;
            absent) xio_absent+=" $(xio_addr $(($2)))" ;;
            fill)
                addr=$(($2))
                shift 2
                for i in "$@"; do xio_fill[$addr,$((0x${i%%=*}))]=$((0x${i#*=})); done ;;
            press|release) xio_steps_src+=" $1:$2" ;;
            *) echo "layout: unknown line '$line'" >&2; return 1 ;;
        esac
    done < "$1"
    xio_pins=$(echo $xio_pins | tr ' ' '\n' | sort -n -u | tr '\n' ' ')
    xio_pins=${xio_pins% }
}

# xio_record NAME: its position among the records.
xio_record() {
    local i
    for ((i = 0; i < xio_n; i++)); do
        if [ "${xio_name[i]}" = "$1" ]; then echo "$i"; return 0; fi
    done
    echo "layout: no expander $1" >&2
    return 1
}

xio_is_absent() { [[ " $xio_absent " == *" $(xio_addr "$1") "* ]]; }

# xio_put ADDR REG BYTES...: a write's data bytes into the simulated file.
xio_put() {
    local a=$1 r=$2 b
    shift 2
    for b in "$@"; do
        xio_mem[$a,$r]=$b
        r=$((r + 1))
    done
}

xio_row() {  # ADDR FIRST COUNT: the simulated bytes as hexadecimal words
    local a=$1 r out=''
    for ((r = $2; r < $2 + $3; r++)); do out+=" $(xio_hex "${xio_mem[$a,$r]}")"; done
    echo "${out# }"
}

xio_load() {
    local layout=$1 a ah i r rec base name errtext="Remote I/O error" dump block
    xio_parse "$layout" || return 1
    declare -gA xio_mem=()
    xio_present=''
    for ((i = 0; i < xio_n; i++)); do
        a=$(xio_addr "${xio_address[i]}")
        xio_is_absent "$a" || [[ " $xio_present " == *" $a "* ]] || xio_present+=" $a"
    done
    xio_present=${xio_present# }
    xio_absent=${xio_absent# }
    # The register files before the start.
    xio_devices=() xio_fills=''
    for a in $xio_present; do
        for ((r = 0; r < 32; r++)); do xio_mem[$((a)),$r]=$(xio_pattern "$r"); done
        for ((i = 0; i < xio_n; i++)); do
            [ "${xio_address[i]}" = $((a)) ] && xio_mem[$((a)),${xio_port[i]}]=255
        done
        for r in "${!xio_fill[@]}"; do
            [ "${r%,*}" = $((a)) ] && xio_mem[$r]=${xio_fill[$r]}
        done
        # The guest writes these before morvex starts. A backing file cannot
        # carry them: a raw drive is whole 512-byte sectors, its size must
        # equal rom-size, and with 512 bytes the register pointer's bit 8
        # keeps the old pointer's bit 0, so transfers land in either half.
        xio_fills+=" $a:$(xio_row $((a)) 0 32 | tr ' ' ',')"
        xio_devices+=(-device "at24c-eeprom,bus=i2c-bus.1,address=$a,rom-size=256,address-size=1")
    done

    # morvex's set-up, record by record: two writes to 0x0a, the block, the dump.
    xio_stdout="Config file is /etc/morvex.conf"$'\n' xio_stderr='' xio_transfers=''
    for ((i = 0; i < xio_n; i++)); do
        a=${xio_address[i]}
        base=$((xio_port[i] & 0x10))
        block="255 0 ${xio_mask[i]} 0 0 132 255"
        ah=$(xio_hex "$a")
        if xio_is_absent "$a"; then
            xio_stderr+="iic write data: $errtext"$'\n'"iic init write 1"$'\n'": $errtext"$'\n'
            xio_stderr+="iic write data: $errtext"$'\n'"iic init write 2"$'\n'": $errtext"$'\n'
            xio_transfers+="w $ah 0a 84 -> -121"$'\n'"w $ah 0a 00 -> -121"$'\n'
        else
            xio_put "$a" 10 132
            xio_put "$a" 10 0
            xio_transfers+="w $ah 0a 84 -> 1"$'\n'"w $ah 0a 00 -> 1"$'\n'
        fi
        if [ "${xio_kind[i]}" != 0 ]; then
            # shellcheck disable=SC2086
            if xio_is_absent "$a"; then
                xio_stderr+="iic write data: $errtext"$'\n'
                xio_transfers+="w $ah $(xio_hex $base)$(printf ' %02x' $block) -> -121"$'\n'
            else
                xio_put "$a" "$base" $block
                xio_transfers+="w $ah $(xio_hex $base)$(printf ' %02x' $block) -> 1"$'\n'
            fi
            case ${xio_kind[i]} in
                1) xio_stdout+="Configuring MCP23008"$'\n' ;;
                2) xio_stdout+="Configuring MCP23017 port A"$'\n' ;;
                3) xio_stdout+="Configuring MCP23017 port B"$'\n' ;;
            esac
        fi
        if xio_is_absent "$a"; then
            xio_stderr+="Error writing to i2c: $errtext"$'\n'"Error reading from i2c: $errtext"$'\n'
            xio_transfers+="w $ah $(xio_hex $base) -> -121"$'\n'"r $ah 11 -> -121"$'\n'
        else
            dump=$(xio_row "$a" "$base" 11)
            xio_stdout+="Wrote 1 bytes to device $ah on /dev/i2c-1"$'\n'"Read 11 bytes from $ah/$(xio_hex $base)"$'\n'
            xio_stdout+="  ${dump// /  }"$'\n'
            xio_transfers+="w $ah $(xio_hex $base) -> 1"$'\n'"r $ah 11 -> 1: $dump"$'\n'
        fi
    done
    xio_stdout+="Polling $(echo "$xio_pins" | wc -w) GPIO pin(s)."$'\n'"Found $xio_n I/O expander(s)."$'\n'"Ready."$'\n'
    for a in $xio_present; do
        declare -g "xio_regs_$a=$(xio_row $((a)) 0 32)"
    done

    # The steps, each with the key lines it adds; morvex's decoding follows
    # the port values through the records on the pulled line.
    declare -gA xio_held=()
    local step what port value line q v changed k j total=0
    local -a keys
    declare -a xio_prev=()
    for ((i = 0; i < xio_n; i++)); do xio_prev[i]=255; done
    xio_steps='' xio_keys='' xio_failed=''
    for step in $xio_steps_src; do
        what=${step%%:*} name=${step#*:}
        rec=$(xio_record "${name%:*}") || return 1
        k=$((${name##*:}))
        a=${xio_address[rec]} port=${xio_port[rec]}
        value=${xio_mem[$a,$port]}
        if [ "$what" = press ]; then value=$((value & ~(1 << k))); else value=$((value | (1 << k))); fi
        xio_mem[$a,$port]=$value
        line=${xio_line[rec]}
        for ((q = 0; q < xio_n; q++)); do
            [ "${xio_line[q]}" = "$line" ] || continue
            xio_is_absent "${xio_address[q]}" && continue
            v=$((xio_mem[${xio_address[q]},${xio_port[q]}] & xio_mask[q]))
            changed=$((v ^ xio_prev[q]))
            xio_prev[q]=$v
            for ((r = 0; r < 8; r++)); do
                [ $((changed >> r & 1)) = 1 ] || continue
                read -r -a keys <<< "${xio_keylist[$q,$r]:-}"
                for ((j = 0; j < ${#keys[@]}; j++)); do
                    if [ $((v >> r & 1)) = 1 ]; then
                        xio_type "${keys[j]}" 0
                        continue
                    fi
                    # A press types the list's keys in turn and holds the last.
                    xio_type "${keys[j]}" 1
                    if [ $((j + 1)) -lt ${#keys[@]} ]; then xio_type "${keys[j]}" 0; fi
                done
            done
        done
        for ((q = 0; q < xio_n; q++)); do
            [ "${xio_line[q]}" = "$line" ] && xio_is_absent "${xio_address[q]}" &&
                xio_failed+="$(xio_hex "${xio_address[q]}") $(xio_hex "${xio_port[q]}") -121 -121"$'\n'
        done
        xio_steps+=" $(xio_addr "$a"):$(xio_addr "$port"):$(xio_addr "$value"):$line:$total"
    done
    xio_steps=${xio_steps# } xio_fills=${xio_fills# }
    xio_failed=$(printf '%s' "$xio_failed" | sort -u)
    xio_total=$total
}

# xio_type KEY VALUE: a key event as a reader of the keyboard sees it (the
# input core drops a key's repeated state).
xio_type() {
    local state=${xio_held[$1]:-0}
    [ "$state" = "$2" ] && return 0
    xio_held[$1]=$2
    if [ "$2" = 1 ]; then xio_keys+="$1 down"$'\n'; else xio_keys+="$1 up"$'\n'; fi
    total=$((total + 1))
}

# xio_readback FILE: the 32 bytes of an "i2cdump -r 0x00-0x1f" as one row.
xio_readback() {
    awk '$1 == "00:" || $1 == "10:" { for (i = 2; i <= 17; i++) row = row (row == "" ? "" : " ") $i }
         END { print row }' "$1"
}

# xio_word ROW FIRST COUNT: COUNT words of ROW from word FIRST on.
xio_word() { echo "$1" | awk -v f="$2" -v n="$3" '{ for (i = f + 1; i < f + 1 + n; i++) printf "%s%s", $i, (i < f + n ? " " : "\n") }'; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# xio_check OUT FALLBACK: the guest's observations in OUT against the layout;
# FALLBACK is the line morvex prints when it reads the pins' levels through
# the character device. Uses board.sh's compare, fail and say.
xio_check() {
    local out=$1 fallback=$2 a off want got i base row dump regs rest
    # i2c-bus.1 is the controller at this offset in the peripheral window;
    # Linux's i2c-1 must be the node at the same bus address (0x7e...).
    off=$(grep -E '^[0-9]+$' "$work/monitor-addr.txt" | head -n 1)
    if [ -z "$off" ]; then
        fail "the monitor gave no address of i2c-bus.1's controller: $(head -n 3 "$work/monitor-addr.txt")"
        off=0
    fi
    say "i2c-bus.1 is QEMU's bcm2835-i2c1 at offset 0x$(printf '%x' "$off") of the peripherals; guest: $(grep '^i2c-1 on' "$out/xio.notes" 2> /dev/null)"
    got=$(awk '/bus: / { on = ($2 == "i2c-bus.1") } on && $1 == "address" { printf "0x%02x\n", $3 }' "$work/qtree.txt" |
        sort | tr '\n' ' ')
    want=$(echo "$xio_present" | tr ' ' '\n' | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "info qtree: register files on i2c-bus.1 at '$got', attached '$xio_present'"
    grep -v '^i2c-1 on ' "$out/xio.notes" > "$out/xio.checked-notes" 2> /dev/null || true
    compare "xio: observations" "$out/xio.checked-notes" \
"i2c-1 controller at $(printf '%08x' $((0x7e000000 + off)))
keyread status 0
morvex status after SIGTERM 143
"
    compare "xio: standard output" "$out/xio.stdout" "$xio_stdout${fallback}Joystick init OK.
Press ^C to exit.
"
    compare "xio: standard error" "$out/xio.stderr" "$xio_stderr"
    compare "xio: keys read through evdev" "$out/xio.keys" "$xio_keys"
    compare "xio: morvex's transfers in the kernel's I2C trace" "$out/xio.transfers" "$xio_transfers"
    # A missing chip on a pulled line fails on every poll, silently.
    sort -u "$out/xio.failed" > "$out/xio.checked-failed" 2> /dev/null || true
    compare "xio: failed port reads" "$out/xio.checked-failed" "${xio_failed:+$xio_failed$nl}"

    # The set-up read back through i2c-dev: the block at each port, what
    # morvex's own dump printed, and every other byte as filled.
    for a in $xio_present; do
        regs=$(xio_readback "$out/xio.regs-$a")
        want="xio_regs_$a"
        [ "$regs" = "${!want}" ] || fail "registers of $a read back in the guest:
  got      $regs
  expected ${!want}"
    done
    for ((i = 0; i < xio_n; i++)); do
        a=$(xio_addr "${xio_address[i]}")
        xio_is_absent "$a" && continue
        base=$((xio_port[i] & 0x10))
        regs=$(xio_readback "$out/xio.regs-$a")
        if [ "${xio_kind[i]}" != 0 ]; then
            want=$(printf '%02x ' 255 0 "${xio_mask[i]}" 0 0 132 255)
            got=$(xio_word "$regs" "$base" 7)
            [ "$got" = "${want% }" ] || fail "${xio_name[i]}: set-up block read back '$got', written '${want% }'"
        fi
        dump=$(awk -v head="Read 11 bytes from $(xio_hex "${xio_address[i]}")/$(xio_hex $base)" \
            'found { print; exit } $0 == head { found = 1 }' "$out/xio.stdout" | sed 's/^ *//; s/  */ /g')
        got=$(xio_word "$regs" "$base" 11)
        [ -n "$dump" ] && [ "$dump" = "$got" ] ||
            fail "${xio_name[i]}: morvex's dump '$dump', read back '$got'"
    done

    # The figure: from the start of morvex's register-number write to the
    # end of its one-byte read, every port read while a line was low.
    if [ -s "$out/xio.reads" ]; then
        rest=$(awk '{ print $4 }' "$out/xio.reads")
        say "port reads: $(wc -l < "$out/xio.reads") while a line was low; $(echo "$rest" | median) us median per read (min $(echo "$rest" | sort -n | head -n 1), max $(echo "$rest" | sort -n | tail -n 1))"
        {
            echo "xio_port_reads $(wc -l < "$out/xio.reads")"
            echo "xio_port_read_us_median $(echo "$rest" | median)"
        } >> "$work/figures"
    else
        fail "no port read in the kernel's I2C trace"
    fi
}
