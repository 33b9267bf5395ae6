#!/usr/bin/env bash
# The collector's HTTP layer alone: the requests of a recorded pass (floor.sh's
# recording, FLOOR_DIR/recording; run floor.sh first) sent to the replaying stub
# through CurlHTTPSession (`bench_floor --session`: one thread per request in
# flight, upload bodies streamed from a provider) against plain libcurl-multi
# (`bench_floor`), in turn, pinned to HTTP_LAYER_CORES (default 2,3), the stub to
# 4-7. The stub answers a request whose bytes it did not record with a 500, which
# fails the run: every run proves the layer still puts the recorded bytes on the
# wire. Reported: CPU per request of each side (median, range), ratio, and the
# system calls per request (strace -f -c, one run each).
# HTTP_LAYER_BEFORE: another bench_floor (an earlier build of the layer), measured
# the same way against the same plain side, for a before and after.
# HTTP_LAYER_RUNS rounds (default 7).
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
floor=$(find "$build" -type f -name bench_floor -perm -u+x | head -n1)
[ -n "$floor" ] || { echo "http_layer: bench_floor not built in $build" >&2; exit 1; }
work=${FLOOR_DIR:-$build/floor}
recording=$work/recording
[ -f "$recording/index.json" ] || { echo "http_layer: no recording in $recording (run floor.sh)" >&2; exit 1; }
cores=${HTTP_LAYER_CORES:-2,3}
runs=${HTTP_LAYER_RUNS:-7}
. "$here/bench/scenarios/lib/server.sh"
stub_pid=
trap 'stop_started "$stub_pid"' EXIT
port=$(/usr/bin/python3 - "$recording" <<'PY'
import json, sys
d = sys.argv[1]
i = json.load(open(d + "/index.json"))[0]
head = open(d + "/requests.bin", "rb").read(i["req"][1]).decode("latin-1")
print([l for l in head.split("\r\n") if l.lower().startswith("host:")][0].rsplit(":", 1)[1])
PY
)
start_ready "$work/stub.ready" 300 taskset -c 4-7 /usr/bin/python3 "$here/bench/replay_server.py" serve \
  --port "$port" --recording "$recording" || { echo "http_layer: no stub" >&2; exit 1; }
stub_pid=$started_pid
requests=$(/usr/bin/python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$recording/index.json")
plain="exec taskset -c $cores $floor --recording $recording"
sides=("ours" "exec taskset -c $cores $floor --recording $recording --session")
[ -z "${HTTP_LAYER_BEFORE:-}" ] || sides+=("before" "exec taskset -c $cores $HTTP_LAYER_BEFORE --recording $recording --session")
uptime | sed 's/^/http_layer: load before: /'
/usr/bin/python3 - "$here/bench" "$runs" "$requests" "$plain" "${sides[@]}" <<'PY'
import statistics, sys
bench, runs, requests, plain = sys.argv[1:5]
named = sys.argv[5:]
sys.path.insert(0, bench)
from paired import measure_own
sides = [("plain", plain)] + [(named[i], named[i + 1]) for i in range(0, len(named), 2)]
results = {n: [] for n, _ in sides}
for i in range(int(runs)):
    for name, cmd in (sides if i % 2 == 0 else sides[::-1]):
        results[name].append(measure_own(cmd, ""))
med = statistics.median
n = int(requests)
print(f"{n} recorded requests, {runs} rounds (CPU of the client process, medians and ranges)")
for name, r in results.items():
    cpu = [x[1] for x in r]
    print(f"  {name:6s} cpu {med(cpu):.2f} s ({min(cpu):.2f}-{max(cpu):.2f})  per request {med(cpu) / n * 1e6:.0f} us  "
          f"wall {med(x[0] for x in r):.2f} s")
for name, _ in sides[1:]:
    ratio = [o[1] / p[1] for o, p in zip(results[name], results["plain"])]
    print(f"  {name} / plain cpu: {med(ratio):.2f} ({min(ratio):.2f}-{max(ratio):.2f})")
if "before" in results:
    ratio = [o[1] / b[1] for o, b in zip(results["ours"], results["before"])]
    print(f"  ours / before cpu: {med(ratio):.2f} ({min(ratio):.2f}-{max(ratio):.2f})")
PY
for ((i = 0; i < ${#sides[@]}; i += 2)); do
  for side in plain "${sides[i]}"; do
    [ "$side" = plain ] && [ "$i" -gt 0 ] && continue
    if [ "$side" = plain ]; then cmd=$plain; else cmd=${sides[i + 1]}; fi
    sh -c "exec strace -f -c -o $work/strace-layer.$side ${cmd#exec }" >/dev/null
    /usr/bin/python3 - "$work/strace-layer.$side" "$requests" "$side" <<'PY'
import sys
path, n, side = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows = {}
for line in open(path):
    f = line.split()
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        rows[f[-1]] = int(f[3])
top = sorted(rows.items(), key=lambda kv: -kv[1])[:8]
print(f"http_layer: syscalls per request, {side}: {sum(rows.values()) / n:.2f} (" +
      ", ".join(f"{k} {v / n:.2f}" for k, v in top) + ")")
PY
  done
done
stop_started "$stub_pid"
stub_pid=
tail -n +2 "$work/stub.ready" | sed 's/^/http_layer: stub: /'
grep -q '"misses": 0' "$work/stub.ready" || { echo "http_layer: requests the stub did not record" >&2; exit 1; }
