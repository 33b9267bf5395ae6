#!/usr/bin/env bash
# Where a pass's cost is, against the same-protocol floor: floor.sh over a small
# home (COST_FILES small files, default 2,000, + 4 files of COST_LARGE_MIB MiB in
# all, default 16; --uploads COST_UPLOADS, default 4; one round), then
#  - the syscalls per item by name, ours (the whole tree, orvo-extract included)
#    against B (strace -f -c, one run each), the COST_TOP names (default 25) that
#    ours makes most;
#  - the COST_TOP symbols by self time of each side (perf record -F 1999 over one
#    run, perf report --no-children: the Release build has no frame pointers, so
#    the profile is flat), when perf is installed; else a note and no profile.
# FLOOR_DIR as in floor.sh (default build/bench/cost). Pinned as floor.sh pins.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
work=${FLOOR_DIR:-$build/cost}
uploads=${COST_UPLOADS:-4}
top=${COST_TOP:-25}
perf=0
if perf --version >/dev/null 2>&1; then
  perf=1
else
  echo "cost_breakdown: perf is not installed (Debian: linux-perf): no profile, syscalls only" >&2
fi
FLOOR_FILES=${COST_FILES:-2000} FLOOR_LARGE_MIB=${COST_LARGE_MIB:-16} FLOOR_RUNS=1 FLOOR_UPLOADS=$uploads \
  FLOOR_STRACE=1 FLOOR_PERF=$perf FLOOR_DIR=$work bash "$here/bench/scenarios/floor.sh"
items=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["items"])' "$work/result-u$uploads.json")

echo
echo "cost_breakdown: syscalls per item by name ($items items, --uploads $uploads; ours' $top most made)"
/usr/bin/python3 - "$here/bench" "$work/strace-u$uploads.ours" "$work/strace-u$uploads.B" "$items" "$top" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from floor_table import syscall_counts
ours, b = syscall_counts(sys.argv[2]), syscall_counts(sys.argv[3])
items, top = int(sys.argv[4]), int(sys.argv[5])
print("| syscall | ours | B | ours - B |")
print("|---|---|---|---|")
for name, n in sorted(ours.items(), key=lambda kv: -kv[1])[:top]:
    print(f"| {name} | {n / items:.1f} | {b.get(name, 0) / items:.1f} | {(n - b.get(name, 0)) / items:+.1f} |")
print(f"| all | {sum(ours.values()) / items:.1f} | {sum(b.values()) / items:.1f} | "
      f"{(sum(ours.values()) - sum(b.values())) / items:+.1f} |")
PY

if [ "$perf" = 1 ]; then
  for side in ours B; do
    echo
    echo "cost_breakdown: $side, self time by object, then the $top symbols by self time (shares of all samples)"
    for fields in overhead,comm,dso overhead,comm,dso,sym; do
      perf report -i "$work/perf-u$uploads.$side.data" --no-children -F "$fields" --stdio 2>/dev/null |
        grep -v '^#' | grep -v '^$' | sed 's/ *$//; s/   */  /g' | sed -n "1,${top}p"
      echo
    done
  done
fi
