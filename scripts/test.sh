#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then gives each fuzz target a short run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

jobs=$(nproc)
build=${ORVO_TEST_BUILD:-build/test}
# -O1 with line tables: sanitizer reports keep their stack traces, and the build
# stays quick on a small machine.
flags="-O1 -g1"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DORVO_SANITIZE=ON -DORVO_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

# Fuzz targets: clang with libFuzzer, in a build of their own.
fuzz=${ORVO_FUZZ_BUILD:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DORVO_TESTS=OFF -DORVO_FUZZ=ON >/dev/null
targets=()
for f in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
cmake --build "$fuzz" -j "$jobs" --target "${targets[@]}"
for target in "$fuzz"/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  corpus=$(mktemp -d)
  echo "fuzz: $(basename "$target")"
  ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="${ORVO_FUZZ_SECONDS:-20}" -max_len=4096 -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 900
