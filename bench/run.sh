#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figure, its baseline and their ratio from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FENU_BENCH_BUILD:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j3 --target fenu_bench_serve
"$build/bench/fenu_bench_serve"
