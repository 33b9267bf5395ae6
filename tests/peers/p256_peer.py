#!/usr/bin/python3
"""Independent P-256 peer for the signature tests (python3-cryptography).

Reads one JSON request per line on standard input and answers one JSON line each:
  {"op": "keyinfo", "private_hex": H}
      -> {"der_hex", "key_id", "spki_b64url", "x_hex", "y_hex"}
  {"op": "sign_object", "private_hex": H, "purpose": P, "body": B, "generated_at": T}
      -> {"object": <signed object as JSON text>}
  {"op": "verify_object", "object": TEXT, "der_hex": H, "purpose": P}
      -> {"ok": bool, "reason": str}
The body digest is recomputed here with Python's own sorted JSON writer, which
matches canonical JSON for bodies with ASCII member names.
"""
import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature,
    encode_dss_signature,
)

DOMAIN = "quintar-collector/1"


def private_key(hex_text):
    return ec.derive_private_key(int(hex_text, 16), ec.SECP256R1())


def spki_der(public_key):
    return public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def digest_of(body):
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def signing_input(purpose, digest):
    return (DOMAIN + "\n" + purpose + "\n" + digest).encode("utf-8")


def keyinfo(req):
    pub = private_key(req["private_hex"]).public_key()
    der = spki_der(pub)
    numbers = pub.public_numbers()
    return {
        "der_hex": der.hex(),
        "key_id": hashlib.sha256(der).hexdigest(),
        "spki_b64url": b64url(der),
        "x_hex": "%064x" % numbers.x,
        "y_hex": "%064x" % numbers.y,
    }


def sign_object(req):
    key = private_key(req["private_hex"])
    body = req["body"]
    digest = digest_of(body)
    der_sig = key.sign(signing_input(req["purpose"], digest), ec.ECDSA(hashes.SHA256()))
    r, s = decode_dss_signature(der_sig)
    raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    der = spki_der(key.public_key())
    obj = {
        "body": body,
        "digest": digest,
        "envelope": {
            "generated_at": req["generated_at"],
            "signature": {
                "alg": "ES256",
                "key_id": hashlib.sha256(der).hexdigest(),
                "value": b64url(raw),
            },
        },
    }
    return {"object": json.dumps(obj, ensure_ascii=False)}


def verify_object(req):
    obj = json.loads(req["object"])
    der = bytes.fromhex(req["der_hex"])
    digest = digest_of(obj["body"])
    if obj["digest"] != digest:
        return {"ok": False, "reason": "digest"}
    block = obj["envelope"]["signature"]
    if block["alg"] != "ES256":
        return {"ok": False, "reason": "alg"}
    if block["key_id"] != hashlib.sha256(der).hexdigest():
        return {"ok": False, "reason": "key_id"}
    raw = b64url_decode(block["value"])
    if len(raw) != 64:
        return {"ok": False, "reason": "length"}
    sig = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    pub = serialization.load_der_public_key(der)
    try:
        pub.verify(sig, signing_input(req["purpose"], digest), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return {"ok": False, "reason": "signature"}
    return {"ok": True, "reason": ""}


OPS = {"keyinfo": keyinfo, "sign_object": sign_object, "verify_object": verify_object}


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        req = json.loads(line)
        sys.stdout.write(json.dumps(OPS[req["op"]](req)) + "\n")


if __name__ == "__main__":
    main()
