#!/usr/bin/env bash
# A first full pass of orvo-collect over a generated home to the reference server
# on loopback (plain http), against two baselines over the same bytes, as whole
# processes measured in turn (bench/paired.py's measurement):
#   sha256sum  find ~/Documents -type f -print0 | xargs -0 sha256sum (reading and hashing only)
#   tar|curl   tar of ~/Documents piped to one `curl -T -` to the server's PUT /raw/{name}
#              (moving the same bytes to the same server in one request)
# Ours: orvo-collect --fixture --root HOME --server URL --enroll - --ack-scope-digest D,
# which enrolls, accepts the scope, walks and hashes, sends the manifests, uploads
# every needed item (tus) and requests the freeze. Before each run of ours and of
# tar|curl the server forgets everything (its data folder is emptied), a new
# enrollment link is minted and the collector's state folder is removed, so every
# run of ours is a first pass; after each run of ours the server's counts must show
# every item listed and verified and one freeze request, and give the requests per item.
#
# Each round measures the three sides one after the other, in an order that turns
# from round to round, so that no side always gets the warmest cache. Reported per
# side: median and range of wall time, CPU time of the measured process tree (the
# server's own CPU is counted on no side) and the largest peak RSS (GNU time); the
# median and range of the paired ratios ours / baseline (below 1 we are faster);
# requests per item. Then one run of ours over a second home with fewer small files
# (the same large files), to show how peak memory grows with the number of items.
#
# The homes: FIRST_PASS_FILES small files (default 20,000, 512 B to 8 KiB, 100 to a
# folder) plus four random files of FIRST_PASS_LARGE_MIB MiB in all (default 1024),
# and a second home of FIRST_PASS_SMALL_FILES small files (default 5,000; 0 skips it)
# with the same large files (hard links). FIRST_PASS_RUNS rounds (default 3).
# FIRST_PASS_DIR: where the homes, the server's data and the state are made (default
# build/bench/first-pass). The homes are made once and kept there for later runs;
# the server's data is removed at the end. FIRST_PASS_UPLOADS: orvo-collect's
# --uploads (default: its own). FIRST_PASS_BANDWIDTH=1: also, in as many rounds, ours
# and tar|curl over a home of the large files alone, as upload bandwidth (MB/s).
# The server's own CPU time during each measured run is reported apart.
#
# FIRST_PASS_SERVER_NS and FIRST_PASS_CLIENT_NS (set by first_pass_link.sh) name
# network namespaces: the server runs in the first, everything that talks to it
# (the preparation, ours, tar|curl and the driver) in the second.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
exe="$build/orvo-collect"
[ -x "$exe" ] || { echo "first_pass: orvo-collect not built in $build" >&2; exit 1; }
files=${FIRST_PASS_FILES:-20000}
small_files=${FIRST_PASS_SMALL_FILES:-5000}
large_mib=${FIRST_PASS_LARGE_MIB:-1024}
runs=${FIRST_PASS_RUNS:-3}
uploads=${FIRST_PASS_UPLOADS:-}
bandwidth=${FIRST_PASS_BANDWIDTH:-0}
in_server=; in_client=
[ -z "${FIRST_PASS_SERVER_NS:-}" ] || in_server="ip netns exec $FIRST_PASS_SERVER_NS"
[ -z "${FIRST_PASS_CLIENT_NS:-}" ] || in_client="ip netns exec $FIRST_PASS_CLIENT_NS"
work=${FIRST_PASS_DIR:-$build/first-pass}
mkdir -p "$work"
work=$(cd "$work" && pwd)
. "$here/bench/scenarios/lib/server.sh"
server_pid=
trap 'stop_reference_server "$work"' EXIT

# The large files once, then each home: its small files and hard links to the large ones.
make_home() {
  /usr/bin/python3 - "$work" "$1" "$large_mib" <<'PY'
import os, sys
work, files, large_mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
large = os.path.join(work, "large-%d" % large_mib)
if not os.path.exists(os.path.join(large, ".made")):
    os.makedirs(large, exist_ok=True)
    for i in range(4):
        with open(os.path.join(large, "recording-%d.bin" % i), "wb") as f:
            left = large_mib * (1 << 20) // 4
            while left > 0:
                n = min(left, 4 << 20)
                f.write(os.urandom(n))
                left -= n
    open(os.path.join(large, ".made"), "w").close()
home = os.path.join(work, "home-%d-%d" % (files, large_mib))
if os.path.exists(os.path.join(home, ".made")):
    sys.exit(0)
docs = os.path.join(home, "Documents")
blob = os.urandom(1 << 20)
for i in range(files):
    d = os.path.join(docs, "folder-%03d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    size = 512 + (i * 7919) % (8192 - 512)
    start = (i * 104729) % (len(blob) - size)
    with open(os.path.join(d, "note-%06d.txt" % i), "wb") as f:
        f.write(blob[start:start + size])
os.makedirs(os.path.join(docs, "large"), exist_ok=True)
for i in range(4):
    target = os.path.join(docs, "large", "recording-%d.bin" % i)
    if not os.path.exists(target):
        os.link(os.path.join(large, "recording-%d.bin" % i), target)
open(os.path.join(home, ".made"), "w").close()
PY
  echo "$work/home-$1-$large_mib"
}
home=$(make_home "$files")
second=
[ "$small_files" -gt 0 ] && second=$(make_home "$small_files")
large_home=
[ "$bandwidth" = 1 ] && large_home=$(make_home 0)
for h in "$home" $second $large_home; do
  find "$h/Documents" -type f -print0 | xargs -0 cat >/dev/null  # into the page cache
done
echo "first_pass: home $home: $(find "$home/Documents" -type f | wc -l) files," \
  "$(du -s --apparent-size --block-size=1M "$home/Documents" | cut -f1) MiB"

start_reference_server first_pass "$work" $in_server

# Run before a measurement, not timed: a fresh server, scope, link and state folder
# (of the home given as $1). The server records no request bodies, to stay lean.
cat >"$work/prepare.sh" <<SH
set -eu
curl -sSf -X POST "$control/reset" >/dev/null
curl -sSf -X POST -H "Content-Type: application/json" "$control/config" -d '{"scope": {"version": 1,
  "document": {"version": 1, "sources": [{"provider": "fs", "roots": ["~/Documents"]}], "excludes": [],
               "date_range": {"start": "2000-01-01", "end": "2099-12-31"}}}, "record_body_limit": 0}' >/dev/null
curl -sSf -X POST "$control/enrollment-link" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["link"])' >"$work/link"
# The collector keeps its state below the root (--fixture): .local/share/quintar-collector.
rm -rf "\$1/Library" "\$1/.local"
SH
$in_client sh "$work/prepare.sh" "$home"
digest=$($in_client curl -sSf "$control/scope" | member digest)
# Our log (one line per item on standard error) goes to a file; the baselines print nothing either.
ours() { echo "$exe --fixture --root $1 --server $base_url --enroll - --ack-scope-digest $digest ${uploads:+--uploads $uploads} < $work/link 2>$work/ours.log"; }
tar_curl() { echo "tar -C $1 -cf - Documents | curl -sS --fail -o /dev/null -T - $origin/raw/home.tar"; }

second_ours=
[ -z "$second" ] || second_ours=$(ours "$second")
uptime | sed 's/^/first_pass: load before: /'
large_ours=; large_tar=
[ -z "$large_home" ] || { large_ours=$(ours "$large_home"); large_tar=$(tar_curl "$large_home"); }
$in_client /usr/bin/python3 - "$here/bench" "$control" "$runs" "$work/prepare.sh" "$home" "$(ours "$home")" \
  "find $home/Documents -type f -print0 | xargs -0 sha256sum" "$(tar_curl "$home")" \
  "$second" "$second_ours" "$server_pid" "$large_home" "$large_ours" "$large_tar" <<'PY'
import json, os, statistics, sys, urllib.request
bench, control, runs, prepare, home, ours, sha, tar, second, ours_second, server_pid = sys.argv[1:12]
large_home, large_ours, large_tar = sys.argv[12:15]
sys.path.insert(0, bench)
from paired import measure as measure_alone, fmt_bytes

def server_cpu():
    # utime and stime of the server process, in clock ticks (fields 14 and 15 of its stat).
    with open("/proc/%s/stat" % server_pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

server_seconds = {}
def measure(cmd, prep, name=None):
    # The measured run, and the server's CPU time during it (kept by side).
    before = server_cpu()
    result = measure_alone(cmd, prep)
    if name:
        server_seconds.setdefault(name, []).append(server_cpu() - before)
    return result

def get(path):
    with urllib.request.urlopen(control + path) as r:  # the server on loopback
        return json.load(r)

def count_items(h):
    return sum(len(fs) for _, _, fs in os.walk(os.path.join(h, "Documents")))

def checked_counts(items):
    c = get("/counts")
    if c["items_missing"] or c["freezes_requested"] != 1 or c["entries"] < items:
        sys.exit("first_pass: the pass did not end with every item listed and verified and one freeze: %s" % c)
    return c

items = count_items(home)
sides = [("ours", ours), ("sha256sum", sha), ("tar|curl", tar)]
results = {name: [] for name, _ in sides}
counts = []
for i in range(int(runs)):
    order = sides[i % 3:] + sides[:i % 3]
    for name, cmd in order:
        prep = "sh %s %s" % (prepare, home) if name != "sha256sum" else ""
        results[name].append(measure(cmd, prep, name))
        if name == "ours":
            counts.append(checked_counts(items))
    print("first_pass: round %d of %s: %s" % (i + 1, runs, ", ".join(
          "%s wall %.1f s cpu %.1f s rss %s" % (n, results[n][-1][0], results[n][-1][1], fmt_bytes(results[n][-1][2]))
          for n, _ in sides)), flush=True)

med = statistics.median
def spread(values, unit=" s"):
    return "%.2f%s (%.2f-%.2f)" % (med(values), unit, min(values), max(values))
print(f"first pass of {items} items, {runs} rounds (medians, ranges)")
for name, _ in sides:
    r = results[name]
    print(f"  {name:10s} wall {spread([x[0] for x in r])}   cpu {spread([x[1] for x in r])}   "
          f"peak RSS {fmt_bytes(max(x[2] for x in r))}   server cpu {spread(server_seconds[name])}")
for name in ("sha256sum", "tar|curl"):
    wall = [o[0] / b[0] for o, b in zip(results["ours"], results[name])]
    cpu = [o[1] / b[1] for o, b in zip(results["ours"], results[name])]
    print(f"  ours vs {name:9s}: wall ours/base {spread(wall, '')}, CPU ours/base {spread(cpu, '')}")
both = [(s[0] + t[0], s[1] + t[1]) for s, t in zip(results["sha256sum"], results["tar|curl"])]
wall = [o[0] / b[0] for o, b in zip(results["ours"], both)]
cpu = [o[1] / b[1] for o, b in zip(results["ours"], both)]
print(f"  ours vs sha256sum + tar|curl: wall ours/base {spread(wall, '')}, CPU ours/base {spread(cpu, '')}")
c = counts[-1]
routes = ", ".join(f"{k} {v}" for k, v in c["requests"].items())
print(f"  server: manifests accepted {c['manifests_accepted']}, items listed {c['entries']}, "
      f"verified {c['items_verified']} (uploaded {c['items_uploaded']}, held {c['items_held']}), "
      f"freezes {c['freezes_requested']}")
print(f"  requests per item: ours {c['requests_total'] / items:.2f} ({c['requests_total']}: {routes}); "
      f"tar|curl {1 / items:.6f} (1 request); sha256sum 0")

if large_home:
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(os.path.join(large_home, "Documents"))
               for f in fs)
    rates = {"ours": [], "tar|curl": []}
    for i in range(int(runs)):
        pair = [("ours", large_ours), ("tar|curl", large_tar)]
        for name, cmd in (pair if i % 2 == 0 else pair[::-1]):
            wall = measure(cmd, "sh %s %s" % (prepare, large_home))[0]
            if name == "ours":
                checked_counts(count_items(large_home))
            rates[name].append(size / wall / 1e6)
    ratio = [o / b for o, b in zip(rates["ours"], rates["tar|curl"])]
    print(f"upload bandwidth of the large files alone ({fmt_bytes(size)}, whole runs, {runs} rounds): "
          f"ours {spread(rates['ours'], ' MB/s')}, tar|curl {spread(rates['tar|curl'], ' MB/s')}, "
          f"ours/tar|curl {spread(ratio, '')} (goal >= 0.9)")

if second:
    small = count_items(second)
    o = measure(ours_second, "sh %s %s" % (prepare, second))
    checked_counts(small)
    big_rss = max(x[2] for x in results["ours"])
    slope = (big_rss - o[2]) / (items - small)
    print(f"peak memory of ours by items: {small} items {fmt_bytes(o[2])} (wall {o[0]:.1f} s, cpu {o[1]:.1f} s); "
          f"{items} items {fmt_bytes(big_rss)}; {slope:.0f} bytes per further item")
PY
uptime | sed 's/^/first_pass: load after: /'
