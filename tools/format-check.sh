#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Which C++ files .clang-format would change, and by how many of their
# lines; fails when any would. No file is touched.
#   tools/format-check.sh [FILE...]   (default: every tracked .cpp and .h)
# clang-format's output differs between versions: Debian 12's (14) is the
# one the style was fitted to.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
    echo "format-check: clang-format is not installed (Debian package clang-format)" >&2
    exit 2
fi
files=("$@")
[ ${#files[@]} -eq 0 ] && mapfile -t files < <(git ls-files '*.cpp' '*.h')
lines=0
changed=0
for f in "${files[@]}"; do
    n=$("$fmt" --style=file "$f" | diff "$f" - | grep -c '^<' || true)
    if [ "$n" -gt 0 ]; then
        echo "$f: $n line(s)"
        lines=$((lines + n))
        changed=$((changed + 1))
    fi
done
echo "format-check: $lines line(s) in $changed of ${#files[@]} file(s) would change"
[ "$lines" -eq 0 ]
