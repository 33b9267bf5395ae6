#!/usr/bin/env bash
# ZIP extraction through ZipArchive against `unzip -p ARCHIVE > /dev/null` on the
# same archive (many small members and a few large deflated ones, about 300 MB
# uncompressed), then CRC-32 against zlib's crc32 (Google Benchmark).
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "zip: making the archive in $work"
python3 - "$work/src" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
words = [w.strip() for w in "hold custodian evidence chat photo message attorney matter review privilege \
draft invoice meeting contract schedule deadline court filing exhibit deposition".split()]
def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(12)) + " %d\n" % rng.randrange(10**9)
        out.append(line); size += len(line)
    return "".join(out)[:n].encode()
for i in range(4000):
    d = os.path.join(root, "small", "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d.txt" % i), "wb") as f:
        f.write(text(rng.randrange(1000, 12000)))
big = os.path.join(root, "big")
os.makedirs(big, exist_ok=True)
chunk = text(1 << 20)
with open(os.path.join(big, "log.txt"), "wb") as f:
    for _ in range(120): f.write(chunk)
with open(os.path.join(big, "mixed.bin"), "wb") as f:
    for _ in range(80): f.write(os.urandom(1 << 19) + text(1 << 19))
with open(os.path.join(big, "random.bin"), "wb") as f:
    for _ in range(60): f.write(os.urandom(1 << 20))
PY
(cd "$work/src" && zip -q -r "$work/a.zip" .)
du -sh "$work/src" "$work/a.zip" | sed 's/^/zip: /'

best() {  # best wall time of 3 runs, in seconds
  local best=0
  for _ in 1 2 3; do
    local s e
    s=$(date +%s%N)
    "$@" >/dev/null
    e=$(date +%s%N)
    if [ "$best" -eq 0 ] || [ $((e - s)) -lt "$best" ]; then best=$((e - s)); fi
  done
  printf '%d.%03d' $((best / 1000000000)) $((best / 1000000 % 1000))
}
cat "$work/a.zip" >/dev/null  # warm the page cache for both
ours=$(best "$build/bench/bench_zip" --extract "$work/a.zip")
theirs=$(best unzip -p "$work/a.zip")
"$build/bench/bench_zip" --extract "$work/a.zip"
echo "zip: ZipArchive extract-all best of 3: ${ours} s"
echo "zip: unzip -p > /dev/null  best of 3: ${theirs} s"

"$build/bench/bench_zip" --benchmark_min_time=0.5
