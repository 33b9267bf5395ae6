#!/usr/bin/env bash
# Resumable upload: a 1 GiB file of random bytes sent by ResumableTransfer (tus)
# to the reference server over TLS on loopback, beside `curl -T` of the same
# file to the server's plain PUT route; throughputs, their ratio and our peak RSS.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
exe=$(find "$build" -type f -name bench_upload -perm -u+x | head -n1)
[ -n "$exe" ] || { echo "bench_upload not built in $build" >&2; exit 1; }
work=$(mktemp -d)
# What the server receives goes to tmpfs when there is one, so that disk
# write-back of the received copies does not time either side.
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=$work
received=$(mktemp -d "$shm/orvo-upload-bench.XXXXXX")
trap 'rm -rf "$work" "$received"' EXIT
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/item.bin"
# The server's default chunk (8 MiB), then a large one (64 MiB).
"$exe" --file "$work/item.bin" --server-data "$received" "$@"
"$exe" --file "$work/item.bin" --server-data "$received" --chunk $((64 * 1024 * 1024)) "$@"
