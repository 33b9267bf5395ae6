#!/usr/bin/env bash
# Wire core. First, as whole processes run in turn (bench/paired.py): our strict
# parse + canonical write (bench_json_canonical: JCS::parse, then
# JCS::canonicalString) against nlohmann::json parse + dump() (bench_json_nlohmann),
# each a small program reading one file and writing the result to /dev/null, on
# five shapes made by bench/json/make_documents.py: many numbers, deep nesting,
# a 200,000-member object, non-ASCII names and a 50,000-entry manifest.
# Then, in process (Google Benchmark): the same on a 2,000-entry manifest and one
# entry, record digest, signing and verification.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
runs=${ORVO_BENCH_RUNS:-7}
ours=$(find "$build" -type f -name bench_json_canonical -perm -u+x | head -n1)
base=$(find "$build" -type f -name bench_json_nlohmann -perm -u+x | head -n1)
exe=$(find "$build" -type f -name bench_wire -perm -u+x | head -n1)
[ -n "$ours" ] && [ -n "$exe" ] || { echo "bench_json_canonical or bench_wire not built in $build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/bench/json/make_documents.py" "$work"
if [ -n "$base" ]; then
  for doc in numbers deep wide nonascii manifest; do
    f="$work/$doc.json"
    python3 "$here/bench/paired.py" --name "wire: $doc.json ($(du -h --apparent-size "$f" | cut -f1))" --runs "$runs" \
      --ours "$ours $f" --base "$base $f" --base-name "nlohmann::json 3 parse + dump"
  done
else
  echo "wire: nlohmann::json not found; whole-process comparison skipped" >&2
fi

"$exe" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_min_time=0.5 "$@"
