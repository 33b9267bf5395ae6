#!/usr/bin/env bash
# Walk and hash, measured as whole processes in paired runs (bench/paired.py:
# median and range of the ratios baseline time / our time, so above 1 we are
# faster). Two trees: 100,000 files of 1 KiB in 1,000 folders, and four random
# files of 256 MiB. Ours is `bench_walk --walk DIR`: the walker over the Linux
# file-system source on one thread (stat, private-key sniff, stable hash with
# stamps, extended attributes, one manifest entry per file), and for the small
# tree also with --threads $(nproc) (each file read, hashed and made into its
# entry on one of that many threads of the walker's own; entries handed on,
# and their identifiers minted, in walk order), and with --sink (entries let
# go as they are handed on, as by the collection pass, not kept). bench_walk also prints the
# CPU time of the process and of the walking thread: where other work leaves
# the process about one core, the second bounds what more cores give. Baselines:
#   floor      bench_walk_floor: one thread, openat/fstatat, OpenSSL SHA-256,
#              nothing else (the least a walk-and-hash can cost)
#   checked    bench_walk_floor --checked: the floor with the per-file system
#              calls our walk makes to be safe against items swapped under it
#              (statx, openat, fstat, read, fstatat, flistxattr, close), small tree
#   find|xargs find -type f -print0 | xargs -0 sha256sum (coreutils, one process at a time)
#   xargs -P   the same with $(nproc) sha256sum processes at once
# Caches cannot be dropped here: the trees are read once before, and every
# run reads them from the page cache. Set WALK_RUNS to change the number of
# paired runs (default 3; each small-tree run of ours takes seconds), and
# WALK_TREES to a folder to make the trees there once and keep them.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
runs=${WALK_RUNS:-3}
if [ -n "${WALK_TREES:-}" ]; then
  work=$WALK_TREES
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

echo "walk: making the trees in $work"
python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
if os.path.exists(os.path.join(work, "large", "large-3.bin")):
    sys.exit(0)
small = os.path.join(work, "small")
blob = os.urandom(1 << 16)
for i in range(100000):
    d = os.path.join(small, "d%03d" % (i // 100 % 1000))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    start = (i * 7919) % (len(blob) - 1024)
    with open(os.path.join(d, "file-%06d.txt" % i), "wb") as f:
        f.write(blob[start:start + 1024])
large = os.path.join(work, "large")
os.makedirs(large, exist_ok=True)
for i in range(4):
    with open(os.path.join(large, "large-%d.bin" % i), "wb") as f:
        for _ in range(64):
            f.write(os.urandom(4 << 20))
PY
for tree in small large; do
  find "$work/$tree" -type f -print0 | xargs -0 cat >/dev/null  # into the page cache
  du -s --apparent-size --block-size=1M "$work/$tree" | sed "s/^/walk: $tree MiB: /"
done

ours="$build/bench/bench_walk --walk"
floor="$build/bench/bench_walk_floor"
n=$(nproc)
for tree in small large; do
  dir="$work/$tree"
  per=1; [ "$tree" = small ] && per=256  # files per sha256sum process under -P
  python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --name "walk $tree vs floor" \
    --ours "$ours $dir" --base "$floor $dir" --base-name "bench_walk_floor (one thread, openat/fstatat, OpenSSL)"
  python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --name "walk $tree vs find|xargs" \
    --ours "$ours $dir" --base "find $dir -type f -print0 | xargs -0 sha256sum" --base-name "find | xargs sha256sum"
  python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --name "walk $tree vs xargs -P$n" \
    --ours "$ours $dir" --base "find $dir -type f -print0 | xargs -0 -n $per -P $n sha256sum" \
    --base-name "find | xargs -P$n sha256sum"
  if [ "$tree" = small ]; then
    python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --name "walk $tree vs checked floor" \
      --ours "$ours $dir" --base "$floor --checked $dir" --base-name "bench_walk_floor --checked (our system calls per file)"
    python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --name "checked floor $tree vs floor" \
      --ours "$floor --checked $dir" --base "$floor $dir" --base-name "bench_walk_floor (one thread, openat/fstatat, OpenSSL)"
    python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --name "walk $tree, $n threads vs floor" \
      --ours "$ours $dir --threads $n" --base "$floor $dir" --base-name "bench_walk_floor (one thread, openat/fstatat, OpenSSL)"
    python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --name "walk $tree, $n threads vs xargs -P$n" \
      --ours "$ours $dir --threads $n" --base "find $dir -type f -print0 | xargs -0 -n $per -P $n sha256sum" \
      --base-name "find | xargs -P$n sha256sum"
    python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --name "walk $tree, $n threads vs one thread" \
      --ours "$ours $dir --threads $n" --base "$ours $dir" --base-name "bench_walk on one thread"
    # Entries handed on one at a time and let go, as the collection pass
    # hands them to the store, instead of kept.
    python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --name "walk $tree --sink vs checked floor" \
      --ours "$ours $dir --sink" --base "$floor --checked $dir" --base-name "bench_walk_floor --checked (our system calls per file)"
    python3 "$here/bench/paired.py" --runs "$runs" --warmup 0 --name "walk $tree --sink, $n threads vs one thread" \
      --ours "$ours $dir --sink --threads $n" --base "$ours $dir --sink" --base-name "bench_walk --sink on one thread"
  fi
done
"$build/bench/bench_walk" --walk "$work/small" --canonical | sed 's/^/walk: small, with canonical size: /'

# Hashing speed on one large file from the page cache, in process, against
# OpenSSL's core (EVP SHA-256 of 1 MiB buffers) and `openssl speed`.
"$build/bench/bench_walk" --hash "$work/large/large-0.bin" | sed 's/^/walk: hash: /'
openssl speed -seconds 2 -bytes 1048576 -evp sha256 2>/dev/null | tail -1 | sed 's/^/walk: openssl speed: /'
