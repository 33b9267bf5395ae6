#!/usr/bin/env bash
# Builds the project in release mode and runs the collector's main job.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
if [ $# -gt 0 ]; then
  exec build/release/orvo-collect "$@"
fi
echo "built: build/release"
