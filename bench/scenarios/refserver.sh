#!/usr/bin/env bash
# The reference server's own cost as the test peer of large passes: a first full
# pass of orvo-collect (--fixture, plain http on loopback) over generated homes of
# small files (REFSERVER_FILES, default "2000 20000": one home per count, 64 to 575
# bytes each, 1,000 to a folder), each to a server started afresh. Reported per
# home: the server's CPU time during the pass (utime + stime of its process) per
# request and per item, its peak RSS (VmHWM) and the requests per item; then the
# ratio of CPU per request between the largest and the smallest home (1 when a
# request costs the same however many items the server already holds).
# REFSERVER_DIR: where the homes and the server's data go (default
# build/bench/refserver); the homes are kept there for later runs.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
exe="$build/orvo-collect"
[ -x "$exe" ] || { echo "refserver: orvo-collect not built in $build" >&2; exit 1; }
counts=${REFSERVER_FILES:-2000 20000}
work=${REFSERVER_DIR:-$build/refserver}
mkdir -p "$work"
work=$(cd "$work" && pwd)
. "$here/bench/scenarios/lib/server.sh"
. "$here/bench/scenarios/lib/homes.sh"
server_pid=
trap 'stop_reference_server "$work"' EXIT

# CPU seconds (utime + stime) of a process so far.
cpu_s() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }

first= first_ms= last= last_ms=
for n in $counts; do
  home=$(make_small_files_home "$work" "$n")
  find "$home/Documents" -type f -print0 | xargs -0 cat >/dev/null  # into the page cache
  start_reference_server refserver "$work"
  curl -sSf -X POST -H "Content-Type: application/json" "$control/config" -d '{"scope": {"version": 1,
    "document": {"version": 1, "sources": [{"provider": "fs", "roots": ["~/Documents"]}], "excludes": [],
                 "date_range": {"start": "2000-01-01", "end": "2099-12-31"}}}, "record_body_limit": 0}' >/dev/null
  curl -sSf -X POST "$control/enrollment-link" | member link >"$work/link"
  digest=$(curl -sSf "$control/scope" | member digest)
  rm -rf "$home/Library" "$home/.local"  # a first pass (--fixture keeps the state below the root)
  before=$(cpu_s "$server_pid")
  started=$(date +%s.%N)
  "$exe" --fixture --root "$home" --server "$base_url" --enroll - --ack-scope-digest "$digest" \
    <"$work/link" >"$work/out" 2>"$work/err" || { echo "refserver: the pass failed" >&2; tail -5 "$work/err" >&2; exit 1; }
  wall=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  after=$(cpu_s "$server_pid")
  peak=$(awk '/^VmHWM/ { printf "%.0f MiB", $2 / 1024 }' "/proc/$server_pid/status")
  curl -sSf "$control/counts" >"$work/counts"
  line=$(/usr/bin/python3 - "$work/counts" "$n" "$before" "$after" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
n, cpu = int(sys.argv[2]), float(sys.argv[4]) - float(sys.argv[3])
if c["entries"] < n or c["items_missing"] or c["freezes_requested"] != 1:
    sys.exit("refserver: the pass did not end with every item verified and the walk frozen: %s" % c)
req = c["requests_total"]
print("%.3f %d %.1f %.3f" % (cpu * 1e3 / req, req, cpu, req / n))
PY
)
  read -r ms req cpu per_item <<<"$line"
  echo "refserver: $n files: server CPU $ms ms per request, $(awk -v c="$cpu" -v n="$n" 'BEGIN { printf "%.2f", c * 1e3 / n }') ms per item" \
    "($cpu s for $req requests, $per_item per item); server peak RSS $peak; pass wall $wall s"
  stop_reference_server "$work"
  server_pid=
  rm -rf "$home/Library" "$home/.local"
  [ -n "$first" ] || { first=$n; first_ms=$ms; }
  last=$n last_ms=$ms
done
if [ -n "$first" ] && [ "$last" != "$first" ]; then
  awk -v a="$first" -v b="$last" -v ra="$first_ms" -v rb="$last_ms" \
    'BEGIN { printf "refserver: CPU per request at %d files / at %d files: %.2f\n", b, a, rb / ra }'
fi
