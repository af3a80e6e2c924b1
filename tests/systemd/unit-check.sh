#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The unit as built: systemd-analyze verify says nothing about it, and its
# exposure stays within the figure the hardening reached (1.1 of 10: 0.9,
# and 0.2 for NotifyAccess=all, which lets the detached daemon report that
# it is ready).
#   unit-check.sh UNIT
set -uo pipefail
unit=$1
command -v systemd-analyze > /dev/null ||
    { echo "unit-check: systemd-analyze not found; install the Debian package systemd" >&2; exit 1; }
out=$(systemd-analyze verify --man=no "$unit" 2>&1)
rc=$?
if [ $rc -ne 0 ] || [ -n "$out" ]; then
    echo "unit-check: systemd-analyze verify $unit (status $rc):"
    echo "$out"
    exit 1
fi
if ! systemd-analyze security --offline=true --threshold=11 "$unit" > security.txt 2>&1; then
    echo "unit-check: exposure above 1.1:"
    grep -v '✓' security.txt
    exit 1
fi
tail -n 1 security.txt
