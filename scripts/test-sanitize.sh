#!/usr/bin/env bash
# Builds the unit and integration tests with the address and undefined-behaviour sanitizers and runs them;
# any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FENU_ASAN_BUILD:-build-asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENU_SANITIZE=ON >/dev/null
cmake --build "$build" -j"${FENU_JOBS:-$(nproc)}" --target fenu_unit_tests fenu_integration_tests
# LeakSanitizer needs to stop the process under ptrace; where that is refused (a container without
# CAP_SYS_PTRACE) it cannot run and leak checks are turned off.
leaks=1
probe=$(mktemp -d)
printf 'int main(){return 0;}\n' >"$probe/p.c"
if ! { cc -fsanitize=address "$probe/p.c" -o "$probe/p" && ASAN_OPTIONS=detect_leaks=1 "$probe/p"; } >/dev/null 2>&1; then
  leaks=0
  echo "test-sanitize: LeakSanitizer cannot run here; leak checks off" >&2
fi
rm -rf "$probe"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=$leaks:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$build" --output-on-failure -j"${FENU_JOBS:-$(nproc)}" -L 'unit|integration' "$@"
