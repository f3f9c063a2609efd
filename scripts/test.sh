#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build (unit, integration, end to end), the Windows
# code cross-built and run under Wine, the unit and integration tests under the sanitizers, and a short
# run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" "$@" || status=1
bash scripts/test-windows.sh || status=1
bash scripts/test-sanitize.sh || status=1
bash scripts/test-fuzz.sh || status=1
exit $status
