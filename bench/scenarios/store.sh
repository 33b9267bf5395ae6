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

# What status reads of the items (the ledger, the state counts, the backlog),
# opening the store in a new process, against the per-locator window query
# that status ran before the ledger, through the sqlite3 tool on the same
# file: 100,000 items in one frozen walk, then 5,000 items verified and
# listed again, unchanged, by 19 later walks not yet frozen.
cat >"$work/window.sql" <<'SQL'
WITH listed AS (
  SELECT e.state AS state, e.reason AS reason, e.size AS size,
         json_extract(e.entry_json, '$.locator') AS locator,
         COALESCE(json_extract(e.entry_json, '$.record.error') = 'ENOENT', 0) AS absent,
         ROW_NUMBER() OVER (PARTITION BY json_extract(e.entry_json, '$.source.provider'),
                                         json_extract(e.entry_json, '$.locator')
                            ORDER BY w.rowid DESC, e.seq DESC) AS newest
  FROM entries e JOIN walks w ON w.walk_id = e.walk_id)
SELECT state, reason,
       CASE WHEN locator LIKE '%:' AND instr(locator, '/') = 0 THEN locator END AS whole,
       COUNT(*), COALESCE(SUM(size), 0), absent
FROM listed WHERE newest = 1 GROUP BY state, reason, whole, absent ORDER BY state, reason, whole, absent;
SQL
for shape in "100000 1" "5000 20"; do
  set -- $shape
  rm -f "$work"/ledger.sqlite*
  "$build/bench/bench_store" --ledger "$work/ledger.sqlite" "$1" "$2" | sed "s/^/store: status queue: /"
  "$build/bench/bench_store" --status "$work/ledger.sqlite" | sed "s/^/store: status of $1 items over $2 walks: /"
  python3 "$here/paired.py" --name "store: status of $1 items over $2 walks" --runs 7 \
    --ours "$build/bench/bench_store --status $work/ledger.sqlite" \
    --base "sqlite3 $work/ledger.sqlite < $work/window.sql" --base-name "the window query status ran before"
done

# The move of a queue of the earlier schema (2) to the current one, as the
# first opening by a new version makes it: one walk of 100,000 and of 400,000
# file entries, half verified; the opening alone, in a new process, with its
# peak resident memory; against the sqlite3 tool rewriting every entry row of
# the same file in one transaction (the floor of a move that touches each row).
for m in 100000 400000; do
  for run in 1 2 3; do
    rm -f "$work"/move.sqlite*
    "$build/bench/bench_store" --earlier "$work/move.sqlite" "$m" >/dev/null
    cp "$work/move.sqlite" "$work/floor.sqlite"
    "$build/bench/bench_store" --move "$work/move.sqlite" | sed "s/^/store: move $m entries: run $run: /"
    s=$(date +%s%N)
    sqlite3 "$work/floor.sqlite" "PRAGMA secure_delete = ON; PRAGMA synchronous = FULL; BEGIN IMMEDIATE; ALTER TABLE entries ADD COLUMN item_key TEXT; UPDATE entries SET item_key = entry_id; COMMIT;" >/dev/null
    e=$(date +%s%N)
    echo "store: move $m entries: run $run: sqlite3 tool rewrites every row: $(( (e - s) / 1000000 )) ms"
    rm -f "$work"/floor.sqlite*
  done
done
