#!/usr/bin/env bash
# Installs what is needed, gives the frame receiver's fuzz target a short run, then builds and runs
# the whole suite three times: built with clang, whose -Wthread-safety checks the locking
# contracts, under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# Every build fails on a compiler warning; any test failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/fuzz.sh 20

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"

# Builds the directory with the given options and runs the suite in it.
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite build/clang -DCMAKE_CXX_COMPILER=clang++
run_suite build/address -DARDEVO_SANITIZE=address
run_suite build/thread -DARDEVO_SANITIZE=thread
