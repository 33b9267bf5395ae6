#!/usr/bin/env bash
# ZIP extraction through ZipArchive (one Reader for the whole archive, as the
# export splitter reads an export) against `unzip -p ARCHIVE > /dev/null` on the
# same archive, as whole processes, paired runs (bench/paired.py), on two
# archives made by `zip`:
#   - 20,000 small text members (200 B to 4 KB), the shape of a chat export;
#   - mixed: 4,000 small text members and three large ones (about 300 MB).
# Then CRC-32 against zlib's crc32 and libdeflate's libdeflate_crc32 in one
# process (Google Benchmark, medians of three repetitions).
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "zip: making the archives in $work"
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(7)
words = [w.strip() for w in "hold custodian evidence chat photo message attorney matter review privilege \
draft invoice meeting contract schedule deadline court filing exhibit deposition".split()]
def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(12)) + " %d\n" % rng.randrange(10**9)
        out.append(line); size += len(line)
    return "".join(out)[:n].encode()
root = os.path.join(work, "many")
for i in range(20000):
    d = os.path.join(root, "d%03d" % (i % 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "m%05d.txt" % i), "wb") as f:
        f.write(text(rng.randrange(200, 4000)))
root = os.path.join(work, "mixed")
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
(cd "$work/many" && zip -q -r "$work/many.zip" .)
(cd "$work/mixed" && zip -q -r "$work/mixed.zip" .)
rm -rf "$work/many" "$work/mixed"
ls -l "$work"/*.zip | awk '{print "zip: " $NF " " $5 " bytes"}'
cat "$work"/*.zip >/dev/null  # both sides read from the page cache

for a in many mixed; do
  python3 "$here/bench/paired.py" --name "zip extract-all, $a" --runs 9 --base-name "unzip -p > /dev/null" \
    --ours "$build/bench/bench_zip --extract $work/$a.zip" \
    --base "unzip -p $work/$a.zip > /dev/null"
done

"$build/bench/bench_zip" --benchmark_min_time=0.3 --benchmark_repetitions=3 --benchmark_display_aggregates_only=true \
  | grep -E '^(Benchmark|-+$|.*_median)'
