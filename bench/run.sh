#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figure, its baseline and their ratio from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FENU_BENCH_BUILD:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(fenu_bench_serve fenu-bench-baseline)
if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^fenu-bench-curl:'; then targets+=(fenu-bench-curl fenu-test); fi
if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^fenu-bench-shell:'; then targets+=(fenu-bench-shell); fi
cmake --build "$build" -j3 --target "${targets[@]}"

"$build/bench/fenu_bench_serve"
echo
if [ -x "$build/bench/fenu-bench-shell" ]; then
  # Start-up needs a display and a session bus of its own.
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    python3 bench/startup_bench.py "$build/bench/fenu-bench-shell" "$build/bench/fenu-bench-baseline" "${FENU_BENCH_RUNS:-7}" \
    2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry'
  echo
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    python3 bench/bridge_bench.py "$build/bench/fenu-bench-shell" "$build/bench/fenu-bench-baseline" "${FENU_BENCH_RUNS:-7}" \
    2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry'
else
  echo "start-up, memory and the page bridge: skipped, this build has no shell backend"
fi
echo
if [ -x "$build/bench/fenu-bench-curl" ] && [ -x "$build/fenu-test" ]; then
  # The page's fetch against curl; the e2e harness brings its own display and session bus.
  python3 bench/http_bench.py "$build" "${FENU_BENCH_HTTP_ROUNDS:-5}"
  echo
  python3 bench/cookie_jar_bench.py "$build" "${FENU_BENCH_RUNS:-7}"
  echo
  python3 bench/argument_memory_bench.py "$build" "${FENU_BENCH_MEMORY_ROUNDS:-3}"
  echo
  python3 bench/instance_flood_bench.py "$build" "${FENU_BENCH_RUNS:-7}"
else
  echo "http and the cookie jar: skipped, this build has no shell backend"
fi
