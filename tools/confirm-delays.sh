#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a confirm time costs in the low-latency mode: bouncing actuations of
# one button on the virtual board (2 to 20 changes, 50 us to 1 ms apart,
# within 5 ms, as the board draws them from a seed), and for each confirm
# time the delay from a contact's first change to its key, over the presses
# and over the releases: median, 99th percentile, worst. Spikes are the
# other side of the choice: one shorter than the confirm time types nothing.
#
#   tools/confirm-delays.sh [--build DIR] [--count N] [CONFIRM_US...]
#
# DIR holds morvex and vboard (default build/dev); N actuations (2000);
# confirm times in microseconds (default 0 100 250 500 1000).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/dev
count=2000
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$2; shift 2 ;;
        --count) count=$2; shift 2 ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || set -- 0 100 250 500 1000
for b in "$build/morvex" "$build/vboard/vboard"; do
    [ -x "$b" ] || { echo "confirm-delays: $b not built" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '| Confirm | Presses: median, p99, worst | Releases: median, p99, worst | Actuations typed once |\n'
printf '|---|---|---|---|\n'
for c in "$@"; do
    cat > "$work/s.scn" << SCN
edges on
args -l
timeout 300s
config
CONFIRM $c
KEY_A 17
end
at 1500ms actuate 17 $count seed 11
SCN
    "$build/vboard/vboard" --preload "$build/vboard/libvboard.so" "$work/s.scn" -- "$build/morvex" > "$work/trace"
    # A train's first change, then the key it gave: the delay of each, sorted by kind.
    awk -v c="$c" -v n="$count" '
        $3 == "board" && $4 == "bounce" { start = $1; kind = $6 }
        $3 == "event" && $4 == "EV_KEY" && $6 != "" && $0 !~ /not seen/ {
            d = $1 - start
            if ($6 == 1) p[np++] = d; else r[nr++] = d
        }
        function pct(a, m, q,   i, j, t) {
            for (i = 1; i < m; i++) { t = a[i]; for (j = i - 1; j >= 0 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
            return a[int((m * q + 99) / 100) - 1]
        }
        END {
            printf "| %d us | %.3f, %.3f, %.3f ms | %.3f, %.3f, %.3f ms | %d presses, %d releases of %d |\n", c,
                pct(p, np, 50), pct(p, np, 99), pct(p, np, 100), pct(r, nr, 50), pct(r, nr, 99), pct(r, nr, 100), np, nr, n
        }' "$work/trace"
done
