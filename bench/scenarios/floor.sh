#!/usr/bin/env bash
# A first full pass of orvo-collect ("A", ours) against the same-protocol floor
# ("B", bench_floor): a minimal libcurl-multi client that sends again exactly the
# requests one recorded pass of ours sent (same methods, addresses, headers and
# bodies, byte for byte; the same number in flight; keep-alive; SHA-256 of every
# upload body) to a stub that answers each with the reference server's recorded
# answer (bench/replay_server.py; the stub and the server are not measured).
#
# 1. Record: a pass of ours through replay_server.py's recording proxy in front
#    of the reference server (plain http, --no-recording), every item listed and
#    verified and the walk frozen.
# 2. Pairs: ours against the reference server directly (a fresh server, scope,
#    link and state folder before every run, not timed) and B against the stub,
#    in turn, the order turning each round; both pinned with taskset to
#    FLOOR_CORES (default 2,3), the servers to FLOOR_SERVER_CORES (default 4-7).
#    Measured: the CPU (user + system) of the client process alone (not its
#    children: ours starts orvo-extract for the on-device index, reported
#    apart), wall, peak RSS; ratio ours / B per round, median and range. Each
#    round also runs B with --load-only (it loads the recording and builds its
#    requests, then stops): the replay's own set-up, which is in B's CPU but is
#    no work of a client of the protocol; the table gives ours / (B - set-up) too.
#    Each round also runs bench_store --points over as many items: only the
#    durable writes a pass makes through the store (the walk recorded, its part
#    accepted, then per item the upload marked started, its session kept, its
#    outcome settled), and its --setup-only run; (B + those writes) / B is how
#    far the writes alone, which no kill-safe pass can drop, bring the floor.
# 3. Syscalls per item of one run of each side (strace -f -c).
# FLOOR_FILES small files (default 5,000; 512 B to 8 KiB) + 4 large files of
# FLOOR_LARGE_MIB MiB in all (default 64); FLOOR_RUNS rounds (default 5).
# FLOOR_UPLOADS: ours' --uploads, one setting or several ("1 4 16"; default 4, its
# own default): each setting gets its own recording (the requests and their
# connections differ), and B replays it with as many in flight as it had at most.
# A table at the end gives per setting the CPU and wall ratios ours / B (median,
# range) and the syscalls per item. FLOOR_DIR: where the home, the recordings
# (recording-uN; "recording" names the one of 4, or the first, for http_layer.sh)
# and the state go (default build/bench/floor; the home is kept).
# FLOOR_STRACE=0 skips step 3. FLOOR_PERF=1: step 4, one perf record of each side
# (FLOOR_DIR/perf-uN.{ours,B}.data, FLOOR_PERF_FREQ samples a second, default 1999).
# FLOOR_BEFORE: another orvo-collect (an earlier build) measured in the same rounds
# as a third side, with ratios ours / before.
# FLOOR_SERVER_NS and FLOOR_CLIENT_NS (set by floor_link.sh) name network
# namespaces: the servers and the stub run in the first, everything that talks to
# them (the preparation, ours, B) in the second; step 3 is then off by default.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
exe="$build/orvo-collect"
floor=$(find "$build" -type f -name bench_floor -perm -u+x | head -n1)
store_bench=$(find "$build" -type f -name bench_store -perm -u+x | head -n1)
[ -x "$exe" ] && [ -n "$floor" ] && [ -n "$store_bench" ] ||
  { echo "floor: orvo-collect, bench_floor or bench_store not built in $build" >&2; exit 1; }
files=${FLOOR_FILES:-5000}
large_mib=${FLOOR_LARGE_MIB:-64}
runs=${FLOOR_RUNS:-5}
settings=${FLOOR_UPLOADS:-4}
cores=${FLOOR_CORES:-2,3}
server_cores=${FLOOR_SERVER_CORES:-4-7}
in_server=; in_client=; strace_default=1
[ -z "${FLOOR_SERVER_NS:-}" ] || { in_server="ip netns exec $FLOOR_SERVER_NS"; strace_default=0; }
[ -z "${FLOOR_CLIENT_NS:-}" ] || in_client="ip netns exec $FLOOR_CLIENT_NS"
for u in $settings; do
  [[ "$u" =~ ^[1-9][0-9]*$ ]] || { echo "floor: FLOOR_UPLOADS: \"$u\" is not a number of uploads" >&2; exit 1; }
done
work=${FLOOR_DIR:-$build/floor}
mkdir -p "$work"
work=$(cd "$work" && pwd)
. "$here/bench/scenarios/lib/server.sh"
. "$here/bench/scenarios/lib/homes.sh"
reference_server_options=--no-recording
server_pid= proxy_pid=
cleanup() { stop_started "$proxy_pid"; stop_reference_server "$work"; }
trap cleanup EXIT

home=$(make_mixed_home "$work" "$files" "$large_mib")
find "$home/Documents" -type f -print0 | xargs -0 cat >/dev/null  # into the page cache
items=$(find "$home/Documents" -type f | wc -l)
echo "floor: home $home: $items files, $(du -s --apparent-size --block-size=1M "$home/Documents" | cut -f1) MiB"

# Two free ports of five digits: the proxy (and later the stub) and the server;
# the proxy turns one into the other in answers without changing any length.
read -r port upstream < <(/usr/bin/python3 -c '
import socket
ports = []
while len(ports) < 2:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
    if p >= 10000 and p not in ports: ports.append(p)
print(*ports)')
start_reference_server floor "$work" $in_server taskset -c "$server_cores" /usr/bin/env
# start_reference_server picks its own port: the upstream is that one.
upstream=$(member port <"$work/ready")
[ "${#upstream}" = 5 ] || { echo "floor: the server's port $upstream is not five digits" >&2; exit 1; }
while [ "${#port}" != 5 ] || [ "$port" = "$upstream" ]; do port=$((port + 1)); done

cat >"$work/prepare.sh" <<SH
set -eu
curl -sSf -X POST "$control/reset" >/dev/null
curl -sSf -X POST -H "Content-Type: application/json" "$control/config" -d '{"scope": {"version": 1,
  "document": {"version": 1, "sources": [{"provider": "fs", "roots": ["~/Documents"]}], "excludes": [],
               "date_range": {"start": "2000-01-01", "end": "2099-12-31"}}}}' >/dev/null
curl -sSf -X POST -H "Content-Type: application/json" -d "{\"host\": \"127.0.0.1:\$2\"}" "$control/enrollment-link" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["link"])' >"$work/link"
rm -rf "\$1/Library" "\$1/.local"
SH
prepare="$in_client sh $work/prepare.sh $home"
$prepare "$upstream"
digest=$($in_client curl -sSf "$control/scope" | member digest)
ours_argv() {  # server port, uploads, [orvo-collect]
  echo "taskset -c $cores ${3:-$exe} --fixture --root $home --server http://127.0.0.1:$1/collector/v1 --enroll - \
--ack-scope-digest $digest --uploads $2 <$work/link 2>$work/ours.log"
}
ours() { echo "exec $in_client $(ours_argv "$@")"; }
check_counts() {
  $in_client curl -sSf "$control/counts" | /usr/bin/python3 -c '
import json, sys
c = json.load(sys.stdin)
if c["items_missing"] or c["freezes_requested"] != 1 or c["entries"] < int(sys.argv[1]):
    sys.exit("floor: the pass did not end with every item listed and verified and one freeze: %s" % c)' "$items"
}
rm -f "$work"/result-u*.json "$work"/strace-u*

for uploads in $settings; do
  recording=$work/recording-u$uploads
  echo "floor: --uploads $uploads"

  # 1. The recording.
  rm -rf "$recording"
  $prepare "$port"
  start_ready "$work/proxy.ready" 50 $in_server taskset -c "$server_cores" /usr/bin/python3 \
    "$here/bench/replay_server.py" record --port "$port" --upstream-port "$upstream" --out "$recording" ||
    { echo "floor: no proxy" >&2; exit 1; }
  proxy_pid=$started_pid
  sh -c "$(ours "$port" "$uploads")"
  check_counts
  stop_started "$proxy_pid"
  proxy_pid=
  echo "floor: recorded $(/usr/bin/python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' \
    "$recording/index.json") requests"

  # 2. The stub on the proxy's port, answering from the recording.
  start_ready "$work/stub.ready" 300 $in_server taskset -c "$server_cores" /usr/bin/python3 \
    "$here/bench/replay_server.py" serve --port "$port" --recording "$recording" || { echo "floor: no stub" >&2; exit 1; }
  proxy_pid=$started_pid
  b_argv="taskset -c $cores $floor --recording $recording"
  load_before=$(uptime | sed 's/.*load average: //')
  echo "floor: load before: $load_before"
  before_cmd=
  [ -z "${FLOOR_BEFORE:-}" ] || before_cmd=$(ours "$upstream" "$uploads" "$FLOOR_BEFORE")
  points="exec taskset -c $cores $store_bench --points $work/points.sqlite $items"
  /usr/bin/python3 - "$here/bench" "$runs" "$items" "$(ours "$upstream" "$uploads")" "exec $in_client $b_argv" \
    "$prepare $upstream" "$before_cmd" "$work/result-u$uploads.json" "$uploads" "$load_before" "$points" \
    "rm -f $work/points.sqlite*" <<'PY'
import json, statistics, sys
bench, runs, items, ours, floor, prepare, before, out, uploads, load, points, fresh = sys.argv[1:13]
sys.path.insert(0, bench)
from paired import measure_own, fmt_bytes
sides = [("ours", ours, prepare), ("B", floor, ""), ("Bsetup", floor + " --load-only", ""),
         ("points", points, fresh), ("pointsSetup", points + " --setup-only", fresh)]
if before:
    sides.insert(1, ("before", before, prepare))
results = {name: [] for name, _, _ in sides}
for i in range(int(runs)):
    for name, cmd, prep in (sides if i % 2 == 0 else sides[::-1]):
        results[name].append(measure_own(cmd, prep))
    print("floor: round %d: %s" % (i + 1, ", ".join("%s cpu %.2f s (children %.2f s) wall %.2f s rss %s" % (
        n, results[n][-1][1], results[n][-1][3], results[n][-1][0], fmt_bytes(results[n][-1][2])) for n in results)),
        flush=True)
med = statistics.median
def spread(v, unit=" s"):
    return "%.2f%s (%.2f-%.2f)" % (med(v), unit, min(v), max(v))
print(f"pass of {items} items against the same-protocol floor, --uploads {uploads}, {runs} rounds (medians, ranges)")
for n, r in results.items():
    print(f"  {n:6s} cpu {spread([x[1] for x in r])}  children cpu {spread([x[3] for x in r])}  "
          f"wall {spread([x[0] for x in r])}  peak RSS {fmt_bytes(max(x[2] for x in r))}  "
          f"cpu per item {med(x[1] for x in r) / int(items) * 1e6:.0f} us")
for k, what in ((1, "cpu"), (0, "wall")):
    for a, b in (("ours", "B"), ("before", "B"), ("ours", "before")):
        if a in results and b in results:
            ratio = [x[k] / y[k] for x, y in zip(results[a], results[b])]
            print(f"  {a} / {b} {what}: {spread(ratio, '')}")
print(f"  ours / (B - Bsetup) cpu: {spread([x[1] / (y[1] - z[1]) for x, y, z in zip(*(results[n] for n in ('ours', 'B', 'Bsetup')))], '')}")
print(f"  (B + durable writes) / B cpu: {spread([(b[1] + p[1] - q[1]) / b[1] for b, p, q in zip(*(results[n] for n in ('B', 'points', 'pointsSetup')))], '')}")
with open(out, "w") as f:
    json.dump({"uploads": int(uploads), "items": int(items), "load": load, "sides": results}, f)
PY
  check_counts

  # The command line of one side; ours gets a fresh server, scope and state first.
  side_argv() {
    if [ "$1" = ours ]; then
      $prepare "$upstream" >&2
      ours_argv "$upstream" "$uploads"
    else
      echo "$b_argv"
    fi
  }
  # 3. Syscalls per item, one run of each side.
  if [ "${FLOOR_STRACE:-$strace_default}" = 1 ]; then
    for side in ours B; do
      argv=$(side_argv "$side")
      # The whole process tree (ours' orvo-extract included).
      sh -c "exec $in_client strace -f -c -o $work/strace-u$uploads.$side $argv" >/dev/null
      /usr/bin/python3 "$here/bench/floor_table.py" --syscalls "$work/strace-u$uploads.$side" "$items" "$side"
    done
  fi
  # 4. With FLOOR_PERF=1, one profile of each side (perf record, children included).
  if [ "${FLOOR_PERF:-0}" = 1 ]; then
    for side in ours B; do
      argv=$(side_argv "$side")
      sh -c "exec $in_client perf record -q -F ${FLOOR_PERF_FREQ:-1999} -o $work/perf-u$uploads.$side.data $argv" \
        >/dev/null 2>"$work/perf-u$uploads.$side.log"
    done
  fi
  stop_started "$proxy_pid"
  proxy_pid=
  tail -n +2 "$work/stub.ready" | sed 's/^/floor: stub: /'
  uptime | sed 's/^/floor: load after: /'
done

# http_layer.sh replays "recording": the one of 4 uploads, else the first.
first=${settings%% *}
case " $settings " in *" 4 "*) first=4 ;; esac
rm -rf "$work/recording"
ln -s "recording-u$first" "$work/recording"

# The table: per setting, the ratios of the same rounds.
/usr/bin/python3 "$here/bench/floor_table.py" "$work" $settings | tee "$work/table.md"
