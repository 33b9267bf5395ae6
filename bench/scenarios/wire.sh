#!/usr/bin/env bash
# Wire core: strict parse + canonical write beside nlohmann::json parse + dump,
# record digest, signing and verification.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
exe=$(find "$build" -type f -name bench_wire -perm -u+x | head -n1)
[ -n "$exe" ] || { echo "bench_wire not built in $build" >&2; exit 1; }
"$exe" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_min_time=0.5 "$@"
