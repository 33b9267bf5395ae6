#!/usr/bin/env bash
# Recording a walk of 100,000 entries in the queue store through recordSource
# (one source, one transaction) against the sqlite3 tool running a script that
# inserts the same rows in one transaction under the same pragmas (WAL, secure
# delete, full synchronous commits) and schema. Each measurement starts from a
# new database file. Then ours in process: the recordSource call alone, and
# reading the whole queue back in a new process (the sqlite3 tool's own read
# of the same columns, printed to /dev/null, for reference). Last, the store's
# cost per item of a first pass: 2,000 small files declared in one part and
# each sent through the entry transfer over a channel that answers at once
# (bench_store --settle), five times.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n=100000

"$build/bench/bench_store" --sql "$work/insert.sql" "$n"
ls -l "$work/insert.sql" | awk '{print "store: sqlite3 script of " $5 " bytes"}'

python3 "$here/paired.py" --name "store: record $n entries" --runs 7 \
  --prepare "rm -f $work/ours.sqlite* $work/tool.sqlite*" \
  --ours "$build/bench/bench_store --record $work/ours.sqlite $n" \
  --base "sqlite3 $work/tool.sqlite < $work/insert.sql" --base-name "sqlite3 tool, one transaction"

query="SELECT entry_id, walk_id, tier, size, sha256, state, reason, manifest_id, ordinal, transport_mismatches, content_ref
FROM entries WHERE tier IN ('T1','T2','T3') AND state IN ('hashed')
ORDER BY walk_id, seq LIMIT $n;"
for run in 1 2 3; do
  rm -f "$work"/ours.sqlite*
  "$build/bench/bench_store" --record "$work/ours.sqlite" "$n" | sed "s/^/store: run $run: record in process: /"
  "$build/bench/bench_store" --read "$work/ours.sqlite" "$n" | sed "s/^/store: run $run: read back in a new process: /"
  s=$(date +%s%N)
  sqlite3 "$work/ours.sqlite" "$query" >/dev/null
  e=$(date +%s%N)
  echo "store: run $run: sqlite3 tool reads the same rows: $(( (e - s) / 1000000 )) ms"
done
ls -l "$work/ours.sqlite" | awk '{print "store: database of " $5 " bytes"}'

for run in 1 2 3 4 5; do
  rm -f "$work"/settle.sqlite*
  "$build/bench/bench_store" --settle "$work/settle.sqlite" 2000 | sed "s/^/store: run $run: settle one by one: /"
done
