#!/usr/bin/env bash
# Peak memory of a full pass whose whole walk goes in one manifest part: a home of
# PASS_MEMORY_FILES small files (default 100,000; 64 to 575 bytes, 1,000 to a
# folder), the reference server (plain http, --no-recording) allowing that many
# entries in a part (its "limits": max_manifest_entries = the number of files,
# max_manifest_bytes = PASS_MEMORY_PART_MIB MiB, default 256), so that the
# collector builds, signs and sends one part of every entry. orvo-collect from an
# empty state folder, pinned to PASS_MEMORY_CORES (default 2,3), the server to
# PASS_MEMORY_SERVER_CORES (default 4-7); measured by GNU time (peak RSS of the collector, wall, CPU). The run fails
# unless the server then holds every item verified and the walk frozen.
# PASS_MEMORY_DEFAULT=1: also the same home in the server's default parts (1,000
# entries), for comparison. PASS_MEMORY_DIR: where the home, the state and the
# server's data go (default build/bench/pass-memory; the home is kept).
# PASS_MEMORY_WAIT: the seconds orvo-collect waits for the server (--wait; default
# 3600: the one-core Python server can take minutes to answer a part this large
# on a loaded machine). PASS_MEMORY_MBOX=N: instead, a home whose ~/mbox holds N small messages
# (Python's mailbox: five headers and 20 body lines each), collected by the Mail
# source alone (--sources mail, scope {"provider": "apple_mail"}); the part then
# holds the messages and the mbox file, N + 1 entries.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
exe="$build/orvo-collect"
[ -x "$exe" ] || { echo "pass_memory: orvo-collect not built in $build" >&2; exit 1; }
files=${PASS_MEMORY_FILES:-100000}
mbox=${PASS_MEMORY_MBOX:-0}
part_mib=${PASS_MEMORY_PART_MIB:-256}
cores=${PASS_MEMORY_CORES:-2,3}
work=${PASS_MEMORY_DIR:-$build/pass-memory}
mkdir -p "$work"
work=$(cd "$work" && pwd)
. "$here/bench/scenarios/lib/server.sh"
. "$here/bench/scenarios/lib/homes.sh"
reference_server_options=--no-recording
server_pid=
trap 'stop_reference_server "$work"' EXIT
if [ "$mbox" -gt 0 ]; then
  home="$work/mbox-$mbox"
  /usr/bin/python3 - "$home" "$mbox" <<'PY'
import mailbox, os, sys
from email.message import EmailMessage
home, n = sys.argv[1], int(sys.argv[2])
if not os.path.exists(os.path.join(home, ".made")):
    os.makedirs(home, exist_ok=True)
    box = mailbox.mbox(os.path.join(home, "mbox"))
    box.lock()
    for i in range(n):
        m = EmailMessage()
        m["From"] = "Ann Example <ann%d@example.com>" % (i % 97)
        m["To"] = "bob@example.com"
        m["Subject"] = "Quarterly report %d" % i
        m["Message-ID"] = "<m%d@example.com>" % i
        m["Date"] = "Tue, %d Jun 2024 10:%02d:00 +0000" % (i % 27 + 1, i % 60)
        m.set_content("\n".join("line %d of message %d: the custodian keeps the evidence" % (k, i) for k in range(20)))
        box.add(m)
    box.flush()
    box.unlock()
    open(os.path.join(home, ".made"), "w").close()
PY
  files=$((mbox + 1))
  sources='[{"provider": "apple_mail"}]'
  collect_options=(--sources mail)
  cat "$home/mbox" >/dev/null
else
  home=$(make_small_files_home "$work" "$files")
  sources='[{"provider": "fs", "roots": ["~/Documents"]}]'
  collect_options=()
  find "$home/Documents" -type f -print0 | xargs -0 cat >/dev/null
fi
start_reference_server pass_memory "$work" taskset -c "${PASS_MEMORY_SERVER_CORES:-4-7}" /usr/bin/env

run() {  # max entries per part, max bytes per part
  curl -sSf -X POST "$control/reset" >/dev/null
  curl -sSf -X POST -H "Content-Type: application/json" "$control/config" -d "{\"scope\": {\"version\": 1,
    \"document\": {\"version\": 1, \"sources\": $sources, \"excludes\": [],
                 \"date_range\": {\"start\": \"2000-01-01\", \"end\": \"2099-12-31\"}}},
    \"limits\": {\"max_manifest_entries\": $1, \"max_manifest_bytes\": $2}}" >/dev/null
  curl -sSf -X POST "$control/enrollment-link" | member link >"$work/link"
  local digest
  digest=$(curl -sSf "$control/scope" | member digest)
  rm -rf "$home/Library" "$home/.local"
  /usr/bin/time -v -o "$work/time" taskset -c "$cores" "$exe" --fixture --root "$home" --server "$base_url" \
    --enroll - --ack-scope-digest "$digest" --wait "${PASS_MEMORY_WAIT:-3600}" "${collect_options[@]}" <"$work/link" >"$work/out" 2>"$work/err" ||
    { echo "pass_memory: the pass failed" >&2; tail -5 "$work/err" >&2; exit 1; }
  curl -sSf "$control/counts" | /usr/bin/python3 -c '
import json, sys
c = json.load(sys.stdin)
if c["items_missing"] or c["freezes_requested"] != 1 or c["entries"] < int(sys.argv[1]):
    sys.exit("pass_memory: the pass did not end with every item listed and verified and one freeze: %s" % c)
print("pass_memory: manifests accepted %d, items listed %d" % (c["manifests_accepted"], c["entries"]))' "$files"
  grep -h "manifest part" "$work/out" | sed 's/^/pass_memory: /'
  local kib wall user sys
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")
  user=$(sed -n 's/.*User time (seconds): //p' "$work/time")
  sys=$(sed -n 's/.*System time (seconds): //p' "$work/time")
  awk -v k="$kib" -v w="$wall" -v u="$user" -v s="$sys" -v e="$1" -v n="$files" 'BEGIN {
    printf "full pass of %d items, parts of at most %d entries: peak RSS %.1f MiB, wall %s, CPU %.1f s (user %.1f, system %.1f)\n",
      n, e, k / 1024, w, u + s, u, s }'
}
uptime | sed 's/^/pass_memory: load before: /'
run "$files" $((part_mib * 1024 * 1024))
[ "${PASS_MEMORY_DEFAULT:-0}" = 1 ] && run 1000 $((4 * 1024 * 1024))
uptime | sed 's/^/pass_memory: load after: /'
