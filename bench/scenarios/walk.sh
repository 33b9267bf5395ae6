#!/usr/bin/env bash
# Walk and hash through the walker and the Linux file-system source against
# `find -type f -print0 | xargs -0 sha256sum` on the same tree, at two tree
# sizes (10,000 and 40,000 small files, each tree with 1 GiB of large files);
# then hashing speed on one large file against OpenSSL's single-core SHA-256.
# Caches cannot be dropped here: each side runs once, warm, after a warm-up read.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "walk: making the trees in $work"
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(11)
big = os.path.join(work, "big")
os.makedirs(big)
for i in range(4):  # 4 x 256 MiB
    with open(os.path.join(big, "large-%d.bin" % i), "wb") as f:
        for _ in range(64):
            f.write(os.urandom(4 << 20))
for name, count in (("t10k", 10000), ("t40k", 40000)):
    root = os.path.join(work, name)
    os.makedirs(os.path.join(root, "large"))
    for i in range(4):
        os.link(os.path.join(big, "large-%d.bin" % i), os.path.join(root, "large", "large-%d.bin" % i))
    blob = os.urandom(1 << 16)
    for i in range(count):
        d = os.path.join(root, "docs", "d%03d" % (i // 100), "e%02d" % (i % 7))
        os.makedirs(d, exist_ok=True)
        size = rng.randrange(200, 16000)
        start = rng.randrange(0, len(blob) - size)
        with open(os.path.join(d, "file-%05d.txt" % i), "wb") as f:
            f.write(blob[start:start + size])
PY
du -sh --apparent-size "$work/t10k" "$work/t40k" | sed 's/^/walk: /'

elapsed() {  # wall seconds of one run of the command, output discarded
  local s e
  s=$(date +%s%N)
  "$@" >/dev/null
  e=$(date +%s%N)
  printf '%d.%03d' $(((e - s) / 1000000000)) $(((e - s) / 1000000 % 1000))
}
baseline() { find "$1" -type f -print0 | xargs -0 sha256sum; }

for tree in t10k t40k; do
  dir="$work/$tree"
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm-up read
  ours_line=$(/usr/bin/time -f 'wall %e maxrss_kib %M' "$build/bench/bench_walk" --walk "$dir" 2>&1 | tr '\n' ' ')
  ours=$(echo "$ours_line" | sed -n 's/.*wall \([0-9.]*\).*/\1/p')
  theirs=$(elapsed baseline "$dir")
  ratio=$(python3 -c "print('%.2f' % ($ours / $theirs))")
  echo "walk: $tree: ours ${ours} s, baseline ${theirs} s, ratio ${ratio}; $ours_line"
done

"$build/bench/bench_walk" --hash "$work/big/large-0.bin" | sed 's/^/walk: hash: /'
openssl speed -seconds 3 -bytes 1048576 -evp sha256 2>/dev/null | tail -1 | sed 's/^/walk: openssl speed: /'
