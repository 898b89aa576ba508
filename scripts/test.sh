#!/usr/bin/env bash
# Installs what is needed, gives the frame receiver's fuzz target a short run, builds everything
# with clang, whose -Wthread-safety checks the locking contracts, then builds and runs the whole
# suite twice: under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# Any failure, warning of the clang build or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/fuzz.sh 20

jobs=$(nproc)

# Built, not run: what it adds is checked at compile time, and the sanitizer builds run the suite.
cmake -S . -B build/clang -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
cmake --build build/clang -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"

for sanitizer in address thread; do
  dir=build/$sanitizer
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DARDEVO_SANITIZE=$sanitizer
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
done
