#!/usr/bin/env bash
# `orvo-collect status --json` and `status` as whole processes on the queues of
# the ledger round (100,000 items in one frozen walk; 5,000 items listed again
# by 19 later walks not frozen yet), against the same commands of an earlier
# build on the same queue: ORVO_BENCH_BASE_BUILD names that build's folder (for
# instance a Release build of the commit before). Both read the queue only.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
base=${ORVO_BENCH_BASE_BUILD:?set ORVO_BENCH_BASE_BUILD to the earlier build folder}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home"
for shape in "100000 1" "5000 20"; do
  set -- $shape
  rm -rf "$work/state"
  mkdir -m 700 "$work/state"
  "$build/bench/bench_store" --ledger "$work/state/queue.sqlite" "$1" "$2" | sed "s/^/status: queue: /"
  for command in "status --json" "status"; do
    cmp <(HOME=$work/home "$build/orvo-collect" $command --state-dir "$work/state" 2>/dev/null | grep -v '^Items listed and') \
        <(HOME=$work/home "$base/orvo-collect" $command --state-dir "$work/state" 2>/dev/null) >/dev/null ||
      echo "status: $command: the two builds say different things (beyond the added line)"
    python3 "$here/paired.py" --name "status: $command, $1 items over $2 walks" --runs 7 \
      --ours "HOME=$work/home DBUS_SESSION_BUS_ADDRESS=disabled: $build/orvo-collect $command --state-dir $work/state 2>/dev/null" \
      --base "HOME=$work/home DBUS_SESSION_BUS_ADDRESS=disabled: $base/orvo-collect $command --state-dir $work/state 2>/dev/null" \
      --base-name "the earlier build"
  done
done
