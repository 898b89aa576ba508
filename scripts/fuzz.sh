#!/usr/bin/env bash
# Builds the frame receiver's fuzz target with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time (FUZZ_SECONDS, default 60).
# scripts/test.sh runs it briefly; a longer run by hand goes on from the corpus found so far.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

seconds=${1:-${FUZZ_SECONDS:-60}}
dir=build/fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DARDEVO_SANITIZE=address -DARDEVO_FUZZ=ON
cmake --build "$dir" --target deframer_fuzz
mkdir -p "$dir/corpus" "$dir/crashes"

# Seeds: the first octet is the read size less one; then UAs, UAs with shared and fill flags, a
# UIH with flags in it, a DM.
printf '\x00\xf9\x03\x73\x01\xd7\xf9\xf9\x07\x73\x01\x15\xf9' >"$dir/corpus/two_uas"
printf '\x00\xf9\xf9\x03\x73\x01\xd7\xf9\x07\x73\x01\x15\xf9\xf9\xf9\x03\x73\x01\xd8\xf9\x07\x73\x01\x15\xf9' >"$dir/corpus/shared_and_fill_flags"
printf '\x02\xf9\x07\xef\x07\xf9\x41\xf9\xd3\xf9' >"$dir/corpus/uih_with_flags"
printf '\x07\xf9\x07\x1f\x01\xf4\xf9\xf9\x07\xef\xf8\x00' >"$dir/corpus/dm_and_long_header"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$dir/tests/codec/deframer_fuzz" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$dir/crashes/" "$dir/corpus"
