#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Build morvex and run it with the given options (e.g. ./run.sh -r).
set -euo pipefail
cd "$(dirname "$0")"
. tools/packages.sh
ensure_packages "$build_packages"
cmake -S . -B build -DMORVEX_TESTS=OFF >/dev/null
cmake --build build --target morvex -j"${MORVEX_JOBS:-$(nproc)}" >/dev/null
exec build/morvex "$@"
