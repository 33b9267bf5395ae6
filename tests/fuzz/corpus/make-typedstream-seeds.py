#!/usr/bin/env python3
"""Remakes the seeds of fuzz_typedstream: archived attributed strings as the
Messages database keeps them (built by tests/support/make_sources_home.py),
a plain string, a private attribute class, a long run and a byte-scan-only
blob. Writes into corpus/fuzz_typedstream next to it."""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "support"))
import make_sources_home as m  # noqa: E402

out = os.path.join(here, "fuzz_typedstream")
os.makedirs(out, exist_ok=True)
seeds = {
    "attributed.bin": m.attributed_body("Hello there"),
    "attributed-utf8.bin": m.attributed_body("Caf\u00e9 \U0001F600"),
    "attributed-empty.bin": m.attributed_body(""),
    "attributed-long.bin": m.attributed_body("x" * 300),
    "private-class.bin": m.attributed_body("Run text", "IMPrivateAttr"),
    "plain-string.bin": bytes([4, 11]) + b"streamtyped" + m.ts_int(1000) + m.ts_new_string("@")
    + bytes([0x84, 0x84]) + m.ts_new_string("NSString") + m.ts_int(1) + bytes([0x85])
    + m.ts_new_string("+") + m.ts_int(3) + b"abc" + bytes([0x86]),
    "run-only.bin": bytes([4, 11]) + b"streamtyped" + b"\x10NSString\x01\x94+\x81\x05\x00hello",
    "types.bin": bytes([4, 11]) + b"streamtyped" + m.ts_int(1000) + m.ts_new_string("@")
    + bytes([0x84, 0x84]) + m.ts_new_string("NSData") + m.ts_int(0) + bytes([0x85])
    + m.ts_new_string("[3c]") + b"xyz" + m.ts_new_string("{_NSRange=QQ}") + m.ts_int(1) + m.ts_int(2)
    + m.ts_new_string("fd") + bytes([0x83, 0, 0, 0x80, 0x3F]) + m.ts_int(3) + bytes([0x86]),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
