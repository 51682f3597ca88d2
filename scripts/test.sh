#!/usr/bin/env bash
# Sets up the machine, builds every test twice (AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer) and runs them all inside a
# private network namespace. Fails on any failed test or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/setup_tests.sh

# TW_JOBS caps the parallel builds and test runs on a shared machine.
jobs=${TW_JOBS:-$(nproc)}
configure() {  # dir sanitizers
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=ON -DTW_SANITIZE="$2" -DTW_BUILD_BENCH=OFF >/dev/null
}
configure build/asan "address,undefined"
configure build/tsan "thread"
cmake --build build/asan -j "$jobs"
cmake --build build/tsan -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# setup_tests.sh installed chromium and playwright-core: a browser test that would
# skip for want of them fails here instead.
export TW_REQUIRE_BROWSER=1

status=0
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/in_netns.sh ctest --test-dir build/asan -j "$jobs" --output-on-failure || status=1
echo "== tests under ThreadSanitizer"
scripts/in_netns.sh ctest --test-dir build/tsan -j "$jobs" --output-on-failure || status=1
exit $status
