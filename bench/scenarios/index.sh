#!/usr/bin/env bash
# The on-device index against a bare FTS5 table driven by the sqlite3 tool,
# as whole processes, paired runs (bench/paired.py):
#   - indexing 20,000 generated documents (text already extracted): ours
#     writes item, body and freshness rows through OnDeviceIndex::Batch, the
#     feeder's write path (a transaction per 1,024 items or 4 MiB of text);
#     the bare side inserts the same texts into an FTS5
#     table with the same tokenizer and the same file settings, all in one
#     transaction (the fastest load the tool has); our one transaction per
#     item (a plain upsert each) is run against the same baseline as well;
#   - 1,000 queries: ours parses each query text, binds the compiled MATCH
#     text and runs the count and the ranked statement (limit 200); the bare
#     side runs the same MATCH texts, count and ranked rows, on its table;
#   - PDF text of 40 generated PDFs of 10 pages (reportlab) against `pdftotext`
#     (ours one process for all, pdftotext one process per file, as it
#     takes one file), and of one PDF of 400 pages (one process each).
set -euo pipefail
echo "index: load average $(cut -d' ' -f1-3 /proc/loadavg)"
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "index: making documents, queries and PDFs in $work"
/usr/bin/python3 - "$work" <<'PY'
import os, random, sys
from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas
work = sys.argv[1]
rng = random.Random(11)
words = ("hold custodian evidence chat photo message attorney matter review privilege draft invoice meeting "
         "contract schedule deadline court filing exhibit deposition budget forecast quarterly memo final report "
         "caf\u00e9 cr\u00e8me na\u00efve r\u00e9sum\u00e9 board approval payment vendor shipment").split()
words += ["w%04d" % i for i in range(3000)]
def sentence(n):
    return " ".join(rng.choice(words) for _ in range(n))
with open(os.path.join(work, "docs.tsv"), "w") as f, open(os.path.join(work, "bare.sql"), "w") as s:
    s.write("PRAGMA secure_delete = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;\n")
    s.write("CREATE VIRTUAL TABLE body USING fts5(text, tokenize = 'unicode61 remove_diacritics 2');\nBEGIN IMMEDIATE;\n")
    for i in range(20000):
        text = sentence(rng.randrange(50, 400))
        f.write("/home/c/docs/d%05d.txt\t%s\n" % (i, text))
        s.write("INSERT INTO body (rowid, text) VALUES (%d, '%s');\n" % (i + 1, text.replace("'", "''")))
    s.write("COMMIT;\n")
shapes = ["{a}", "{a} {b}", "{a} OR {b}", "{p}*", "\"{a} {b}\"", "{a} NOT {b}", "({a} OR {b}) {c}", "kind:file {a}"]
def fts_quote(t):
    return '"' + t.replace('"', '""') + '"'
with open(os.path.join(work, "queries.txt"), "w") as q, open(os.path.join(work, "bare-queries.sql"), "w") as b:
    for i in range(1000):
        a, bb, c = rng.choice(words[:40]), rng.choice(words), rng.choice(words[:40])
        shape = shapes[i % len(shapes)]
        text = shape.format(a=a, b=bb, c=c, p=a[:3])
        q.write(text + "\n")
        match = {
            "{a}": fts_quote(a), "{a} {b}": "(%s AND %s)" % (fts_quote(a), fts_quote(bb)),
            "{a} OR {b}": "(%s OR %s)" % (fts_quote(a), fts_quote(bb)), "{p}*": fts_quote(a[:3]) + " *",
            "\"{a} {b}\"": fts_quote(a + " " + bb), "{a} NOT {b}": "(%s NOT %s)" % (fts_quote(a), fts_quote(bb)),
            "({a} OR {b}) {c}": "((%s OR %s) AND %s)" % (fts_quote(a), fts_quote(bb), fts_quote(c)),
            "kind:file {a}": fts_quote(a)}[shape].replace("'", "''")
        b.write("SELECT count(*) FROM body WHERE body MATCH '%s';\n" % match)
        b.write("SELECT rowid, bm25(body) AS score FROM body WHERE body MATCH '%s' ORDER BY score LIMIT 200;\n" % match)
os.makedirs(os.path.join(work, "pdf"))
for n in range(40):
    c = canvas.Canvas(os.path.join(work, "pdf", "p%02d.pdf" % n), pagesize=A4)
    for page in range(10):
        y = 800
        for line in range(45):
            c.drawString(40, y, sentence(12)); y -= 17
        c.showPage()
    c.save()
c = canvas.Canvas(os.path.join(work, "big.pdf"), pagesize=A4)
for page in range(400):
    y = 800
    for line in range(45):
        c.drawString(40, y, sentence(12)); y -= 17
    c.showPage()
c.save()
PY

"$build/bench/bench_index" --ingest "$work/docs.tsv" "$work/ours-query.sqlite"
sqlite3 "$work/bare-query.sqlite" < "$work/bare.sql" >/dev/null
echo "index: our file $(du -k "$work/ours-query.sqlite" | cut -f1) KiB, bare $(du -k "$work/bare-query.sqlite" | cut -f1) KiB"

python3 "$here/bench/paired.py" --name "index 20,000 documents" --runs 3 --base-name "sqlite3 bare FTS5" \
  --prepare "rm -f $work/ours.sqlite* $work/bare.sqlite*" \
  --ours "$build/bench/bench_index --ingest $work/docs.tsv $work/ours.sqlite" \
  --base "sqlite3 $work/bare.sqlite < $work/bare.sql > /dev/null"
python3 "$here/bench/paired.py" --name "index 20,000 documents, one transaction per item" --runs 1 --warmup 0 --base-name "sqlite3 bare FTS5" \
  --prepare "rm -f $work/ours.sqlite* $work/bare.sqlite*" \
  --ours "$build/bench/bench_index --ingest-each $work/docs.tsv $work/ours.sqlite" \
  --base "sqlite3 $work/bare.sqlite < $work/bare.sql > /dev/null"
python3 "$here/bench/paired.py" --name "1,000 queries" --runs 7 --base-name "sqlite3 bare FTS5" \
  --ours "$build/bench/bench_index --query $work/ours-query.sqlite $work/queries.txt > /dev/null" \
  --base "sqlite3 $work/bare-query.sqlite < $work/bare-queries.sql > /dev/null"
python3 "$here/bench/paired.py" --name "PDF text, 40 x 10 pages" --runs 7 --base-name "pdftotext" \
  --ours "$build/bench/bench_index --pdf $work/pdf/*.pdf > /dev/null" \
  --base "for f in $work/pdf/*.pdf; do pdftotext -enc UTF-8 \$f -; done > /dev/null"
python3 "$here/bench/paired.py" --name "PDF text, 1 x 400 pages" --runs 7 --base-name "pdftotext" \
  --ours "$build/bench/bench_index --pdf $work/big.pdf > /dev/null" \
  --base "pdftotext -enc UTF-8 $work/big.pdf - > /dev/null"
echo "index: load average $(cut -d' ' -f1-3 /proc/loadavg)"
