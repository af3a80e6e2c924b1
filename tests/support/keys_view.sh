#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A scenario's keys view (vboard --keys) against an expected file, and the
# runner's status against the program's, which the view's last line states
# ("exit status N"; any other end is 0).
#
#   keys_view.sh VBOARD PRELOAD SCENARIO PROGRAM EXPECTED
set -u
view=$("$1" --keys --preload "$2" "$3" -- "$4")
status=$?
diff -u --label "expected keys view" --label "actual keys view" "$5" <(printf '%s\n' "$view") || exit 1
want=$(tail -n 1 "$5" | sed -n 's/.*: exit status \([0-9]*\)$/\1/p')
if [ "$status" != "${want:-0}" ]; then
    echo "vboard exited with $status; the program's status was ${want:-0}"
    exit 1
fi
