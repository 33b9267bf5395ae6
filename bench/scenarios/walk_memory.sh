#!/usr/bin/env bash
# Peak memory of a walk by the number of files: orvo-collect over generated homes
# of small files (WALK_MEMORY_FILES, default "100000 1000000": one home per count,
# 64 to 575 bytes each, 1,000 to a folder), measured with GNU time (maximum
# resident set size of the process).
#   dry run   orvo-collect --fixture --root HOME --dry-run: walks and hashes every
#             file into the queue database and reads the walk back to count it
#   full pass orvo-collect --fixture --root HOME --server URL --enroll - ...: also
#             splits the walk into manifest parts read back from the queue, sends
#             them to the reference server on loopback (plain http), uploads every
#             item and asks for the freeze (the run fails unless the server then
#             holds every item verified and the walk frozen); only for homes of at
#             most WALK_MEMORY_PASS_MAX files (default 100000: the reference server
#             is Python, about 0.5 ms of CPU per request, 4 requests per item; it
#             runs with --no-recording, whose recording would take gigabytes)
# Each measurement starts from an empty state folder (a first walk) with the files
# in the page cache. Reported per home: peak RSS of each kind of run, and the bytes
# per further file between the smallest and the largest home (of the full pass
# too, between the smallest and the largest home it ran on).
# WALK_MEMORY_DIR: where the homes, the state and the server's data go (default
# build/bench/walk-memory); WALK_MEMORY_KEEP=1 keeps the homes for a later run
# (else they are removed at the end).
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
exe="$build/orvo-collect"
[ -x "$exe" ] || { echo "walk_memory: orvo-collect not built in $build" >&2; exit 1; }
counts=${WALK_MEMORY_FILES:-100000 1000000}
pass_max=${WALK_MEMORY_PASS_MAX:-100000}
work=${WALK_MEMORY_DIR:-$build/walk-memory}
mkdir -p "$work"
work=$(cd "$work" && pwd)
. "$here/bench/scenarios/lib/server.sh"
. "$here/bench/scenarios/lib/homes.sh"
# The server's recording of every request would take gigabytes at a million items.
reference_server_options=--no-recording
server_pid=
cleanup() {
  stop_reference_server "$work"
  rm -rf "$work/state"
  [ "${WALK_MEMORY_KEEP:-0}" = 1 ] || rm -rf "$work"/home-*
}
trap cleanup EXIT

# Peak RSS in KiB of a command (GNU time's "Maximum resident set size").
peak_kib() {
  /usr/bin/time -v -o "$work/time" "$@" >"$work/out" 2>"$work/err" || {
    echo "walk_memory: failed: $*" >&2
    tail -5 "$work/err" >&2
    exit 1
  }
  sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time"
}
wall_s() { sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

first= first_dry= last= last_dry=
# Each run starts from no state: with --fixture the collector keeps it below the
# root, in .local/share/quintar-collector (Library is where older builds kept it).
forget_state() { rm -rf "$1/Library" "$1/.local"; }
first_full= first_full_rss= last_full= last_full_rss=
for n in $counts; do
  home=$(make_small_files_home "$work" "$n")
  find "$home/Documents" -type f -print0 | xargs -0 cat >/dev/null  # into the page cache
  forget_state "$home"
  dry=$(peak_kib "$exe" --fixture --root "$home" --dry-run)
  line="walk_memory: $n files: dry run peak RSS $(mib "$dry") (wall $(wall_s); $(head -c 60 "$work/out"))"
  if [ "$n" -le "$pass_max" ]; then
    [ -n "$server_pid" ] || start_reference_server walk_memory "$work"
    curl -sSf -X POST "$control/reset" >/dev/null
    curl -sSf -X POST -H "Content-Type: application/json" "$control/config" -d '{"scope": {"version": 1,
      "document": {"version": 1, "sources": [{"provider": "fs", "roots": ["~/Documents"]}], "excludes": [],
                   "date_range": {"start": "2000-01-01", "end": "2099-12-31"}}}, "record_body_limit": 0}' >/dev/null
    curl -sSf -X POST "$control/enrollment-link" | member link >"$work/link"
    digest=$(curl -sSf "$control/scope" | member digest)
    forget_state "$home"
    full=$(peak_kib sh -c "exec '$exe' --fixture --root '$home' --server '$base_url' --enroll - \
      --ack-scope-digest '$digest' <'$work/link'")
    curl -sSf "$control/counts" >"$work/counts"
    counted=$(member entries <"$work/counts")
    [ "$counted" -ge "$n" ] || { echo "walk_memory: the server lists $counted of $n items" >&2; exit 1; }
    # The pass ends with every item verified and the walk frozen, or it is no full pass.
    missing=$(member items_missing <"$work/counts")
    freezes=$(member freezes_requested <"$work/counts")
    [ "$missing" = 0 ] && [ "$freezes" = 1 ] ||
      { echo "walk_memory: $missing items not verified, $freezes freezes asked" >&2; exit 1; }
    line="$line; full pass peak RSS $(mib "$full") (wall $(wall_s); $counted items listed and verified, walk frozen)"
    [ -n "$first_full" ] || { first_full=$n; first_full_rss=$full; }
    last_full=$n last_full_rss=$full
  fi
  forget_state "$home"
  echo "$line"
  [ -n "$first" ] || { first=$n; first_dry=$dry; }
  last=$n last_dry=$dry
done
if [ -n "$first" ] && [ "$last" != "$first" ]; then
  awk -v a="$first" -v b="$last" -v ra="$first_dry" -v rb="$last_dry" \
    'BEGIN { printf "walk_memory: dry run grows %.1f bytes per further file (%d to %d files)\n", (rb - ra) * 1024 / (b - a), a, b }'
fi
if [ -n "$first_full" ] && [ "$last_full" != "$first_full" ]; then
  awk -v a="$first_full" -v b="$last_full" -v ra="$first_full_rss" -v rb="$last_full_rss" \
    'BEGIN { printf "walk_memory: full pass grows %.1f bytes per further file (%d to %d files)\n", (rb - ra) * 1024 / (b - a), a, b }'
fi
