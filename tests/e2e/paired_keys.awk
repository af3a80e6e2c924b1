# The keys view of a run of bouncing actuations: each key's lines alternate
# down and up from a press, with `n` of each, and `keys` keys appear (the
# other buttons' motion interleaved with them changes nothing of that). The
# program's own lines (its mode, how it ended) are no keys.
$3 == "morvex:" { next }
{
    want = last[$3] == "down" ? "up" : "down"
    if ($4 != want || NF != 4) {
        print "line " NR ": " $0 " (want " $3 " " want ")"
        bad = 1
        exit 1
    }
    last[$3] = $4
    if ($4 == "down") downs[$3]++
}
END {
    if (bad) exit 1
    seen = 0
    for (k in downs) {
        seen++
        if (downs[k] != n || last[k] != "up") {
            print k ": " downs[k] " presses, last " last[k] ", want " n " and up"
            bad = 1
        }
    }
    if (seen != keys) {
        print seen " keys typed, want " keys
        bad = 1
    }
    exit bad
}
