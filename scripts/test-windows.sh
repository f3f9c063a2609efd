#!/usr/bin/env bash
# Cross-builds the Windows code with mingw-w64 and runs its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build-win
source scripts/wine-env.sh
status=0
ctest --test-dir build-win --output-on-failure -j"$(nproc)" "$@" || status=$?
wineserver -k </dev/null >/dev/null 2>&1 || true
exit $status
