#!/usr/bin/env python3
"""Writes the JSON documents of the whole-process comparison into a folder:

    numbers.json    2,000 rows of 1,000 integers (small, negative, up to 2^53-1)
    deep.json       4,000 chains 250 levels deep, objects and arrays in turn
    wide.json       one object of 200,000 members, in no particular order
    nonascii.json   40,000 objects of 12 members named in several scripts,
                    a tenth of the names decomposed (not NFC)
    manifest.json   a manifest of 50,000 entries

Every document is accepted by the strict parser: integers only, within
+-(2^53-1), unique names under canonical equivalence, at most 256 levels.
"""
import json
import os
import random
import sys
import unicodedata

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(17)
MAX = 2**53 - 1


def write(name, value):
    with open(os.path.join(out, name), "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, separators=(",", ":"))


def number():
    r = rng.random()
    if r < 0.4:
        return rng.randrange(-1000, 1000)
    if r < 0.8:
        return rng.randrange(-(10**9), 10**9)
    return rng.randrange(-MAX, MAX)


write("numbers.json", {"rows": [[number() for _ in range(1000)] for _ in range(2000)]})


def chain(depth):
    # Built as text: json.dump recurses once per level.
    opens, closes = [], []
    for level in range(depth):
        if level % 2:
            opens.append('[%d,"x",' % level)
            closes.append("]")
        else:
            opens.append('{"n":%d,"d":' % level)
            closes.append("}")
    return "".join(opens) + "null" + "".join(reversed(closes))


with open(os.path.join(out, "deep.json"), "w") as f:
    f.write("[" + ",".join(chain(250) for _ in range(4000)) + "]")

order = list(range(200000))
rng.shuffle(order)  # not in canonical order: the writer has to sort
wide = {}
for i in order:
    wide["member-%06d-%x" % (i, rng.randrange(1 << 32))] = number() if i % 3 else "value %d" % i
write("wide.json", wide)

stems = ["Straße", "naïve", "café", "Größe", "東京", "東京都港区", "Ελληνικά", "русский", "日本語テキスト",
         "العربية", "한국어", "Ångström", "crème brûlée", "Dvořák", "Łódź", "ñandú"]


def name(j):
    text = "%s %d" % (stems[j % len(stems)], j)
    return unicodedata.normalize("NFD", text) if rng.random() < 0.1 else text


write("nonascii.json", [{name(j): (number() if j % 2 else "wert %d" % j) for j in range(12)} for _ in range(40000)])


def entry(i):
    sha = "%064x" % rng.getrandbits(256)
    ms = 1700000000000 + i
    uid = "%012x7%03x%x%03x%012x" % (ms, rng.getrandbits(12), 8 + rng.getrandbits(2), rng.getrandbits(12), rng.getrandbits(48))
    uid = "-".join((uid[:8], uid[8:12], uid[12:16], uid[16:20], uid[20:]))
    return {
        "ordinal": i,
        "entry_id": uid,
        "observation": "present",
        "source": {"kind": "files", "provider": "fs"},
        "locator": "/Users/alice/Documents/Projects/Matter %d/Dräft %d%s" % (i % 37, i, ".docx" if i % 5 else ".pdf"),
        "provider_ids": None,
        "size": rng.randrange(50000000),
        "sha256": sha,
        "mime": "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        "tier": "T2",
        "times": {"created": "2023-11-14T22:13:20Z", "modified": "2024-01-02T03:04:05.123Z", "changed": None},
        "xattrs": [{"name": "com.apple.quarantine", "raw_sha256": sha, "raw_b64": "MDA4MTs2NTQzMjE7U2FmYXJpOw"}],
        "parent_entry_id": None,
        "record": None,
        "flags": ["derived"],
    }


write("manifest.json", {"spec": "quintar-collector/1", "kind": "walk", "sequence": 7,
                        "entries": [entry(i) for i in range(50000)]})
