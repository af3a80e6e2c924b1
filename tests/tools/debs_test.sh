#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tools/debs.sh on a machine without its packages, run by a user other than
# root: it names every missing package and stops before building anything.
# dpkg-query, id, apt-get and cmake are stand-ins on PATH; none is real.
set -u
debs_sh=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
for tool in dpkg-query apt-get cmake; do
    printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\nexit 1\n' "$tool" "$fake" > "$fake/$tool"
done
printf '#!/bin/sh\necho 1000\n' > "$fake/id"
chmod +x "$fake"/*
got=$(PATH=$fake:$PATH bash "$debs_sh" 2>&1)
status=$?
failed=0
want="morvex: these Debian packages are missing: cmake g++ make g++-aarch64-linux-gnu g++-arm-linux-gnueabi qemu-user-static dpkg
morvex: install them as root (for example with sudo): apt-get install cmake g++ make g++-aarch64-linux-gnu g++-arm-linux-gnueabi qemu-user-static dpkg"
if [ "$got" != "$want" ]; then
    echo "FAIL: what debs.sh said"
    diff <(echo "$want") <(echo "$got")
    failed=1
fi
[ "$status" -ne 0 ] || { echo "FAIL: debs.sh went on (status 0)"; failed=1; }
if grep -E '^(cmake|apt-get) ' "$fake/calls"; then
    echo "FAIL: debs.sh built or installed as a user"
    failed=1
fi
exit $failed
