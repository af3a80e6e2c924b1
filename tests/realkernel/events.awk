# SPDX-License-Identifier: MIT
# Turns evtest's events into a transcript without time stamps:
#
#   awk -f events.awk NAME.steps NAME.evtest
#
# The steps file (from gplev) gives each timeline step's label and its
# CLOCK_REALTIME time; every event belongs to the last step written before it.
# Events less than 3 ms apart were written by one poll of the daemon (polls
# are at least 4 ms apart) and stand on one line. What depends on timing is
# summarised:
# - the kernel's auto-repeat (value 2) becomes one line "... (kernel repeat)";
# - in a step whose label ends in "+r", the daemon's own repeat events after
#   the press are checked against its schedule (release 80 ms after the
#   press, press 200 ms later, then every 40 ms alternately, each delay at
#   least the nominal one and at most NOMINAL * 1.25 + 8 ms) and become one
#   line; in the step after it, the key's final state is reported, since
#   whether the release reaches the reader depends on where the schedule
#   stood. A key with no repeat event at all (a gamepad button) is held as
#   one press: "none, held as one press".

function usec(s,    p) {
    p = index(s, ".")
    return (substr(s, 1, p - 1) + 0) * 1000000 + (substr(s, p + 1) + 0)
}

function nominal_ms(i) { return i == 0 ? 80 : (i == 1 ? 200 : 40) }

# A daemon repeat event after delay d (us): on schedule?
function check_repeat(v, d,    nom) {
    nom = nominal_ms(rn)
    detail = detail " " v "@" int(d / 1000 + 0.5) "ms"
    if (d < (nom - 1) * 1000 || d > (nom * 1.25 + 8) * 1000) rbad = 1
    rn++
}

FNR == NR {
    if ($1 == "step") { nsteps++; label[nsteps] = $2; stime[nsteps] = usec($5) }
    next
}

/^Event: time / {
    t = $3; sub(/,$/, "", t); t = usec(t)
    if ($0 ~ /SYN_REPORT/) elem = "syn"
    else if ($0 ~ /SYN_DROPPED/) elem = "SYN_DROPPED"
    else {
        match($0, /type [0-9]+/); ty = substr($0, RSTART + 5, RLENGTH - 5)
        match($0, /code [0-9]+/); co = substr($0, RSTART + 5, RLENGTH - 5)
        match($0, /value -?[0-9]+/); va = substr($0, RSTART + 6, RLENGTH - 6)
        elem = (ty == 1) ? "key " co " " va : "type " ty " code " co " value " va
    }
    s = 0
    for (i = 1; i <= nsteps; i++) if (stime[i] <= t) s = i
    # The kernel's repeat timer writes its value-2 event and sync on its own.
    # A run of them continues in the step of the hold that started it, even
    # past the release's write, which commits only after the debounce.
    if (elem ~ /^key [0-9]+ 2$/) {
        join = 0; rep_open = 1
        if (ng > 0 && gtext[ng] == elem ", syn") s = gstep[ng]
    }
    else if (rep_open && elem == "syn") { join = 1; rep_open = 0; closed = 1 }
    else { join = !closed && ng > 0 && gstep[ng] == s && t - glast[ng] < 3000; closed = 0 }
    if (join) gtext[ng] = gtext[ng] ", " elem
    else { ng++; gstep[ng] = s; gfirst[ng] = t; gtext[ng] = elem }
    glast[ng] = t
}

END {
    g = 1
    for (s = 0; s <= nsteps; s++) {
        if (s == 0) {
            if (g <= ng && gstep[g] == 0) print "before the timeline"
        } else {
            print "step " label[s]
        }
        repeat_here = (s > 0 && label[s] ~ /\+r$/)
        bad_before = rbad; detail_before = detail
        first = 1
        while (g <= ng && gstep[g] == s) {
            txt = gtext[g]
            if (repeat_here && first) {
                # The press by the dispatch; the daemon follows its last key.
                print "  " txt
                rkey = ""
                n = split(txt, el, ", ")
                for (i = 1; i <= n; i++)
                    if (el[i] ~ /^key [0-9]+ 1$/) { split(el[i], f, " "); rkey = f[2] }
                rstate = 1; rlast = glast[g]; rn = 0; rbad = 0; detail = ""
                first = 0; g++; continue
            }
            first = 0
            if (rkey != "" && txt == "key " rkey " " (1 - rstate) ", syn") {
                # The daemon's repeat event, or in the release step the
                # dispatch's release of the key (not checked: either may be).
                if (repeat_here || rstate == 0) check_repeat(1 - rstate, gfirst[g] - rlast)
                else rn++
                rstate = 1 - rstate; rlast = glast[g]; g++; continue
            }
            if (rkey != "" && !repeat_here && rstate == 1) {
                # The release dispatched in one poll with other keys' events.
                n = split(txt, el, ", "); out = ""; found = 0
                for (i = 1; i <= n; i++) {
                    if (!found && el[i] == "key " rkey " 0" && el[i + 1] == "syn") { found = 1; i++; continue }
                    out = out (out == "" ? "" : ", ") el[i]
                }
                if (found) { txt = out; rstate = 0 }
            }
            if (txt ~ /^key [0-9]+ 2, syn$/) {
                count = 1
                while (g + 1 <= ng && gstep[g + 1] == s && gtext[g + 1] == txt) { count++; g++ }
                print "  " txt (count > 1 ? " (kernel repeat)" : "")
                g++; continue
            }
            if (txt != "") print "  " txt
            g++
        }
        if (repeat_here) {
            if (rkey == "") print "  no press to repeat"
            else if (rn == 0 && !rbad) print "  repeat " rkey ": none, held as one press"
            else if (rbad || rn < 3) print "  repeat " rkey ": OFF SCHEDULE:" detail
            else print "  repeat " rkey ": release after 80 ms, press after 200 ms, then every 40 ms"
            timing = timing label[s] ":" detail "\n"
        } else if (rkey != "") {
            if (rbad && !bad_before) print "  repeat " rkey ": OFF SCHEDULE:" substr(detail, length(detail_before) + 1)
            print "  key " rkey (rstate == 0 ? " up" : " still down")
            rkey = ""
        }
    }
    printf "%s", timing > "/dev/stderr"
}
