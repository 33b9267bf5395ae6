#!/usr/bin/env bash
# Resumable upload, as whole processes in paired runs (bench/paired.py): a
# 512 MiB file of random bytes sent by ResumableTransfer (tus: one POST, then one
# streamed PATCH per server chunk) against curl sending the same tus requests
# (one POST, then one PATCH per chunk, in one curl process that keeps its
# connection) to the same tus route of the same reference server, over TLS on
# loopback. Before every single upload a new upload session is declared (not
# timed); every upload of either side must be verified by the server's SHA-256.
# At the server's default 8 MiB chunk, then at 64 MiB.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
exe=$(find "$build" -type f -name bench_upload -perm -u+x | head -n1)
[ -n "$exe" ] || { echo "bench_upload not built in $build" >&2; exit 1; }
runs=${ORVO_UPLOAD_RUNS:-7}
# The file, curl's chunk files and what the server receives lie on tmpfs when
# there is one, so that disk write-back times neither side.
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
work=$(mktemp -d "$shm/orvo-upload-bench.XXXXXX")
server=
cleanup() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then kill "$server"; wait "$server" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
head -c $((512 * 1024 * 1024)) /dev/urandom > "$work/item.bin"

# curl as the tus client: the POST that creates the upload, then every PATCH
# (each chunk a file of its own, as -T sends whole files) with --next, so all of
# them go over one connection, as ours do.
cat > "$work/curl-tus.sh" <<'SH'
set -eu
. "$1/session.sh"
chunks=$2
location=$(curl -sS --fail --cacert "$ca" -X POST -H "Tus-Resumable: 1.0.0" -H "x-signature: $signature" \
  -H "Upload-Length: $size" -H "Upload-Metadata: $metadata" -D - -o /dev/null "$endpoint" |
  tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
case $location in /*) location=$origin$location ;; esac
set --
offset=0
i=0
while [ "$offset" -lt "$size" ]; do
  [ "$i" -eq 0 ] || set -- "$@" --next
  set -- "$@" -sS --fail --cacert "$ca" -X PATCH -T "$chunks/$(printf '%05d' "$i")" -H "Tus-Resumable: 1.0.0" \
    -H "x-signature: $signature" -H "Content-Type: application/offset+octet-stream" -H "Upload-Offset: $offset" \
    -H "Expect:" -o /dev/null "$location"
  offset=$((offset + chunk))
  i=$((i + 1))
done
curl "$@"
SH

for chunk in $((8 * 1024 * 1024)) $((64 * 1024 * 1024)); do
  state="$work/state"
  rm -rf "$state" "$work/chunks" "$work/received"
  mkdir -p "$state" "$work/chunks" "$work/received"
  mkfifo "$state/cmd" "$state/ack"
  split -b "$chunk" -d -a 5 "$work/item.bin" "$work/chunks/"
  "$exe" --serve "$state" --file "$work/item.bin" --chunk "$chunk" --server-data "$work/received" &
  server=$!
  next="echo next > $state/cmd && read answer < $state/ack && [ \"\$answer\" = ok ]"
  python3 "$here/bench/paired.py" --name "tus upload of 512 MiB, $((chunk / 1048576)) MiB chunks" --runs "$runs" \
    --base-name "curl, same tus POST and PATCHes, one connection" --prepare "$next" \
    --ours "$exe --upload $work/item.bin --session $state/session.json" \
    --base "sh $work/curl-tus.sh $state $work/chunks"
  sh -c "$next"
  "$exe" --upload "$work/item.bin" --session "$state/session.json"  # our peak memory
  echo stop > "$state/cmd"
  read -r answer < "$state/ack"
  wait "$server"
  server=
  [ "$answer" = ok ] || { echo "upload: not every upload was verified" >&2; exit 1; }
done
