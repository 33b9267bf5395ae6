#!/usr/bin/env bash
# Remakes the ZIP seeds of fuzz_zip with the standard tools (Info-ZIP zip and
# Python's zipfile). The committed seeds were made by this script; run it from
# anywhere, it writes into corpus/fuzz_zip next to it.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/fuzz_zip
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p chat/media
printf '[03.01.24, 09:16:10] Anna: Good morning\n[03.01.24, 09:17:45] Bob: <attached: 00000004-PHOTO-2024-01-03-09-17-45.jpg>\n' > chat/_chat.txt
printf 'not really a jpeg\n' > chat/media/00000004-PHOTO-2024-01-03-09-17-45.jpg
: > chat/empty.txt
touch -d '2024-01-03 09:17:45' chat chat/media chat/_chat.txt chat/media/* chat/empty.txt
rm -f "$out"/*.zip
# Deflated, with folder entries and an empty member.
zip -q -X -r "$out/zip-deflate.zip" chat
# Stored only.
zip -q -X -0 -r "$out/zip-store.zip" chat
# Traditional PKWARE encryption.
zip -q -X -P secret "$out/zip-encrypted.zip" chat/_chat.txt
python3 - "$out" <<'PY'
import sys, zipfile
out = sys.argv[1]
date = (2024, 1, 3, 9, 17, 44)
def member(z, name, data, method):
    info = zipfile.ZipInfo(name, date)
    info.compress_type = method
    z.writestr(info, data)
# Names in UTF-8 (flag bit 11), a comment, deflate and store mixed.
with zipfile.ZipFile(f"{out}/py-utf8-names.zip", "w") as z:
    z.comment = b"exported chat"
    member(z, "R\u00e9sum\u00e9.txt", "caf\u00e9\n" * 20, zipfile.ZIP_DEFLATED)
    member(z, "\u4f1a\u8bae/\u8bb0\u5f55.txt", b"minutes\n", zipfile.ZIP_STORED)
    member(z, "dir/", b"", zipfile.ZIP_STORED)
# ZIP64 records forced on a small archive.
with zipfile.ZipFile(f"{out}/py-zip64.zip", "w", allowZip64=True) as z:
    with z.open(zipfile.ZipInfo("big.txt", date), "w", force_zip64=True) as f:
        f.write(b"0123456789" * 50)
# A member whose local header is followed by a data descriptor (streamed).
with open(f"{out}/py-streamed.zip", "wb") as raw:
    class Unseekable:
        def __init__(self, f): self.f = f
        def write(self, b): return self.f.write(b)
        def flush(self): self.f.flush()
        def tell(self): raise OSError("unseekable")
        def seek(self, *a): raise OSError("unseekable")
    with zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED) as z:
        member(z, "streamed.txt", b"line\n" * 30, zipfile.ZIP_DEFLATED)
# An empty archive: just the end record.
with zipfile.ZipFile(f"{out}/py-empty.zip", "w") as z:
    pass
PY
