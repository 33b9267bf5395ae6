#!/usr/bin/env bash
# A first full pass of orvo-collect over a generated home to the reference server
# on loopback (plain http), as whole processes in paired runs (bench/paired.py),
# against two baselines over the same bytes in the same run:
#   sha256sum  find ~/Documents -type f -print0 | xargs -0 sha256sum (reading and hashing only)
#   tar|curl   tar of ~/Documents piped to one `curl -T -` to the server's PUT /raw/{name}
#              (moving the same bytes to the same server in one request)
# Ours: orvo-collect --fixture --root HOME --server URL --enroll - --ack-scope-digest D,
# which enrolls, accepts the scope, walks and hashes, sends the manifests, uploads
# every needed item (tus) and requests the freeze. Before every single measurement
# the server forgets everything (its data folder is emptied), a new enrollment link
# is minted and the collector's state folder is removed, so every run of ours is a
# first pass. Wall time, CPU time of the measured process tree (the server's own
# CPU is not counted on either side) and peak RSS come from paired.py (GNU time);
# requests per item from the server's counts after a last run of ours, which must
# end with every needed item verified and one freeze request.
#
# The home: FIRST_PASS_FILES small files (default 20,000, 512 B to 8 KiB, in
# folders of 100) and four large random files of FIRST_PASS_LARGE_MIB MiB in all
# (default 256 for a quick run; the full run is FIRST_PASS_LARGE_MIB=1024, about
# 1.1 GiB with the small files). FIRST_PASS_RUNS paired runs per baseline (default 1:
# a first pass of 20,000 items takes minutes, most of it in the Python server).
# FIRST_PASS_DIR: where the home, the server's data and the state are made
# (default a temporary folder under TMPDIR, removed at the end).
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
exe="$build/orvo-collect"
[ -x "$exe" ] || { echo "first_pass: orvo-collect not built in $build" >&2; exit 1; }
files=${FIRST_PASS_FILES:-20000}
large_mib=${FIRST_PASS_LARGE_MIB:-256}
runs=${FIRST_PASS_RUNS:-1}
if [ -n "${FIRST_PASS_DIR:-}" ]; then
  work=$FIRST_PASS_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-first-pass.XXXXXX")
fi
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work/server" "$work/ready"
  [ -n "${FIRST_PASS_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
echo "first_pass: making the home in $home ($files small files, $large_mib MiB of large files)"
/usr/bin/python3 - "$home" "$files" "$large_mib" <<'PY'
import os, sys
home, files, large_mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
marker = os.path.join(home, ".made-%d-%d" % (files, large_mib))
if os.path.exists(marker):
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
large = os.path.join(docs, "large")
os.makedirs(large, exist_ok=True)
for i in range(4):
    with open(os.path.join(large, "recording-%d.bin" % i), "wb") as f:
        left = large_mib * (1 << 20) // 4
        while left > 0:
            n = min(left, 4 << 20)
            f.write(os.urandom(n))
            left -= n
open(marker, "w").close()
PY
find "$home/Documents" -type f -print0 | xargs -0 cat >/dev/null  # into the page cache
du -s --apparent-size --block-size=1M "$home/Documents" | sed 's/^/first_pass: home MiB: /'
items=$(find "$home/Documents" -type f | wc -l)

member() { /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
/usr/bin/python3 "$here/tests/server/reference_server.py" --http --data-dir "$work/server" >"$work/ready" &
server_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/ready" ] && break
  sleep 0.1
done
[ -s "$work/ready" ] || { echo "first_pass: the reference server did not start" >&2; exit 1; }
base_url=$(member base_url <"$work/ready")
control=$(member control_url <"$work/ready")
origin=$(member origin <"$work/ready")

# Run before every measurement, not timed: a fresh server, scope, link and state folder.
# The server records no request bodies (only their sizes and digests), to stay lean.
cat >"$work/prepare.sh" <<SH
set -eu
curl -sSf -X POST "$control/reset" >/dev/null
curl -sSf -X POST -H "Content-Type: application/json" "$control/config" -d '{"scope": {"version": 1,
  "document": {"version": 1, "sources": [{"provider": "fs", "roots": ["~/Documents"]}], "excludes": [],
               "date_range": {"start": "2000-01-01", "end": "2099-12-31"}}}, "record_body_limit": 0}' >/dev/null
curl -sSf -X POST "$control/enrollment-link" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["link"])' >"$work/link"
rm -rf "$home/Library"
SH
sh "$work/prepare.sh"
digest=$(curl -sSf "$control/scope" | member digest)
# Its log (one line per item) goes to a file, as the baselines print nothing either.
ours="$exe --fixture --root $home --server $base_url --enroll - --ack-scope-digest $digest < $work/link 2>$work/ours.log"

python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --prepare "sh $work/prepare.sh" \
  --name "first pass of $items items vs sha256sum" --ours "$ours" \
  --base "find $home/Documents -type f -print0 | xargs -0 sha256sum" --base-name "find | xargs sha256sum"
python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --prepare "sh $work/prepare.sh" \
  --name "first pass of $items items vs tar | curl" --ours "$ours" \
  --base "tar -C $home -cf - Documents | curl -sS --fail -o /dev/null -T - $origin/raw/home.tar" \
  --base-name "tar | curl -T - to PUT /raw (one request)"

# One more run of ours for the server's own counts.
sh "$work/prepare.sh"
sh -c "$ours" >/dev/null
curl -sSf "$control/counts" >"$work/counts.json"
/usr/bin/python3 - "$work/counts.json" "$items" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
items = int(sys.argv[2])
print(f"first_pass: server: manifests accepted {c['manifests_accepted']}, items listed {c['entries']}, "
      f"items verified {c['items_verified']} (uploaded {c['items_uploaded']}, held {c['items_held']}), "
      f"still needed {c['items_missing']}, freezes {c['freezes_requested']}")
routes = ", ".join(f"{k} {v}" for k, v in c["requests"].items())
print(f"first_pass: requests per item: ours {c['requests_total'] / items:.2f} ({c['requests_total']} requests: "
      f"{routes}); tar | curl {1 / items:.5f} (1 request); sha256sum 0")
if c["items_missing"] or c["freezes_requested"] != 1 or c["entries"] < items:
    sys.exit("first_pass: the pass did not end with every item listed and verified and one freeze")
PY
