#!/usr/bin/env bash
# Builds the fuzz targets (shell/tests/fuzz) with the address and undefined-behaviour sanitizers and runs
# each for FUZZ_SECONDS (default 30) from its seed corpus; any crash, sanitizer report or broken property
# fails the run and leaves the input in build-*/fuzz/artifacts/<target>/.
#   scripts/test-fuzz.sh            short run, as the test script does
#   FUZZ_SECONDS=1800 scripts/test-fuzz.sh fuzz_bridge_request   long run of one target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
jobs=${FENU_JOBS:-3}

# libFuzzer needs clang; where clang cannot build this C++ (clang 14 lacks what libstdc++ 12's <expected>
# asks of the compiler) the targets are built with the default compiler and the stand-alone driver, in
# the sanitizer build tree, whose libraries are the same.
probe=$(mktemp -d)
printf '#include <expected>\nstd::expected<int, int> f() { return 1; }\nint main() { return *f() - 1; }\n' >"$probe/p.cpp"
if clang++ -std=c++2b "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  build=${FENU_FUZZ_BUILD:-build-fuzz}
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENU_SANITIZE=ON -DFENU_FUZZ=ON >/dev/null
else
  echo "test-fuzz: clang cannot build this code here; the targets run under their own driver" >&2
  build=${FENU_FUZZ_BUILD:-build-asan}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENU_SANITIZE=ON -DFENU_FUZZ=ON >/dev/null
fi
rm -rf "$probe"
cmake --build "$build" -j"$jobs" --target fenu_fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in shell/tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export FUZZ_BUILD="$build" FUZZ_SECONDS="$seconds"
run_one() {
  local t=$1 art="$FUZZ_BUILD/fuzz/artifacts/$1" log="$FUZZ_BUILD/fuzz/$1.log"
  local work="$FUZZ_BUILD/fuzz/work/$1"
  mkdir -p "$art" "$work"
  if FUZZ_ARTIFACT_DIR="$art" "$FUZZ_BUILD/fuzz/$t" -max_total_time="$FUZZ_SECONDS" -max_len=4096 \
      -artifact_prefix="$art/" "$work" "shell/tests/fuzz/corpus/$t" >"$log" 2>&1; then
    echo "$t: $(grep -E '^(Done|#[0-9]+.*DONE)' "$log" | tail -1)"
  else
    echo "$t: FAILED (log $log, input in $art)"; tail -30 "$log"; return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
