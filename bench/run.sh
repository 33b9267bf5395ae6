#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each bench/*.sh scenario script
# (or all when none is named). Results go to standard output; docs/benchmarks.md
# keeps the reported numbers.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF -DORVO_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
export ORVO_BENCH_BUILD="$here/build/bench"
scripts=("$@")
[ ${#scripts[@]} -gt 0 ] || scripts=(bench/scenarios/*.sh)
for s in "${scripts[@]}"; do
  [ -f "$s" ] || continue
  echo "== $s"
  bash "$s"
done
